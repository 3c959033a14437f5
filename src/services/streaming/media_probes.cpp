/*
 * Runs ffprobe and ffmpeg and turns their text into the values a transcode is set up with. The
 * file probes share tool_output, which reduces a failed start or an unsuccessful run to nullopt so
 * that callers can keep their defaults. The hardware checks use run_ffmpeg_check, which polls a
 * child process and kills it when its rounds are used up. Their result is computed once per
 * process: start_hw_caps_probe posts the work to the blocking pool, and hw_caps waits on the
 * shared future.
 */
#include "services/streaming/media_probes.h"

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <re2/re2.h>

#include "core/log.h"
#include "core/runtime.h"
#include "services/metadata/text_decode.h"

namespace tessara::services {

namespace {

// stdout of a tool run that ended with exit code 0, decoded and trimmed; none otherwise.
std::optional<std::string> tool_output(std::string_view name, std::vector<std::string> args,
                                       std::chrono::milliseconds limit, const ProbeCancel& cancelled,
                                       bool want_stderr = false) {
  platform::ProcessOptions o;
  o.argv.push_back(resolve_tool_path(name).string());
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = limit;
  o.cancelled = cancelled;
  o.max_output_bytes = 1024 * 1024;
  // Just the wanted stream is captured and the other is discarded: ffprobe answers on standard
  // output, while the volumedetect report arrives on standard error.
  if (!want_stderr) o.stderr_mode = platform::Stdio::Null;
  if (want_stderr) o.stdout_mode = platform::Stdio::Null;
  platform::ProcessResult r;
  try {
    r = platform::run_process(o);
  } catch (const platform::SpawnError&) {
    // A tool that cannot be started is treated like one that failed, so a machine without it still
    // gets the defaults.
    return std::nullopt;
  }
  if (!r.success()) return std::nullopt;
  return std::string(trim_unicode(from_utf8_lossy(want_stderr ? r.stderr_text : r.stdout_text)));
}

// Keeps empty fields, so positions stay meaningful: "a,,b" gives three fields and empty text gives
// one. The views point into `s`.
std::vector<std::string_view> media_probes_split_commas(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto comma = s.find(',');
    out.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

// Accepts plain decimal digits with one optional leading plus sign; text such as "N/A" gives none.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // At most ten digits reach the loop, so the 64-bit sum cannot overflow before the range check:
  // 4294967295 passes, 4294967296 does not.
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFF'FFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

void apply_video_stream_line(MediaProbe& probe, std::string_view line) {
  std::vector<std::string_view> fields = media_probes_split_commas(line);
  // Too short a line leaves the probe untouched. Past this point an unreadable width or height
  // falls back to 1920 or 1080, each on its own.
  if (fields.size() < 3) return;
  probe.width = parse_u32(fields[0]).value_or(1920);
  probe.height = parse_u32(fields[1]).value_or(1080);
  // ffprobe prints a section's entries in its own order (the rate before the duration) whatever
  // order they were asked in, so the rate is the field written as a fraction.
  std::string_view duration = fields[2];
  std::optional<std::string_view> rate;
  if (fields.size() >= 4) rate = fields[3];
  // For "1920,1080,24000/1001,120.5" the third field holds the slash and the fourth does not, so
  // they trade places: duration 120.5, rate 24000/1001. Fields already in the requested order stay
  // put.
  if (rate && duration.find('/') != std::string_view::npos && rate->find('/') == std::string_view::npos)
    std::swap(duration, *rate);
  // An unreadable duration becomes 0, which makes probe_media_blocking ask for the container's
  // duration.
  probe.duration = parse_f64(duration).value_or(0);
  if (!rate) return;
  auto slash = rate->find('/');
  if (slash == std::string_view::npos) return;
  double num = parse_f64(rate->substr(0, slash)).value_or(0);
  double den = parse_f64(rate->substr(slash + 1)).value_or(1);
  // 24000/1001 gives about 23.976. A rate of "0/0" fails the test and leaves fps as it was,
  // avoiding a division by zero.
  if (den > 0) probe.fps = num / den;
}

std::optional<double> gain_from_volumedetect(std::string_view stderr_text) {
  // Static, so the pattern is compiled once and reused by later calls.
  static const re2::RE2 kMaxVolume(R"(max_volume:\s*([-\d.]+)\s*dB)");
  std::string text = from_utf8_lossy(stderr_text);
  std::string captured;
  if (!re2::RE2::PartialMatch(text, kMaxVolume, &captured)) return std::nullopt;
  auto peak = parse_f64(captured);
  if (!peak) return std::nullopt;
  // A peak of 0 dB gives -2 and a peak of -1 gives -1. A quiet peak of -10 would give +8 and is
  // clamped to 0, so audio is never amplified; the cut stops at -12.
  return std::clamp(-2 - *peak, -12.0, 0.0);
}

MediaProbe probe_media_blocking(const std::filesystem::path& input, const ProbeLimits& limits,
                                const ProbeCancel& cancelled) {
  MediaProbe probe;
  const std::string path = input.string();
  if (auto line = tool_output("ffprobe",
                              {"-v", "error", "-select_streams", "v:0", "-show_entries",
                               "stream=width,height,duration,avg_frame_rate", "-of", "csv=p=0", path},
                              limits.ffprobe, cancelled))
    apply_video_stream_line(probe, *line);
  // The function may be empty, and calling an empty std::function throws, so its presence is
  // tested first.
  auto gone = [&] { return cancelled && cancelled(); };
  // Also reached when the first run failed and the duration is still its default. Written as a
  // negation so that NaN counts as unknown too.
  if (!(probe.duration > 0) && !gone()) {
    if (auto text = tool_output("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path},
                                limits.ffprobe, cancelled))
      probe.duration = parse_f64(*text).value_or(0);
  }
  // A cancelled probe returns what it has learned so far, with has_audio still at its default.
  if (gone()) return probe;
  // With no audio stream ffprobe succeeds and prints nothing, so empty output means no audio,
  // while a failed run leaves has_audio unchanged.
  if (auto text = tool_output("ffprobe",
                              {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_type", "-of",
                               "csv=p=0", path},
                              limits.ffprobe, cancelled))
    probe.has_audio = !text->empty();
  return probe;
}

std::optional<double> measure_audio_peak_blocking(const std::filesystem::path& input, const ProbeLimits& limits,
                                                  const ProbeCancel& cancelled) {
  // The null muxer throws the decoded audio away, since only the filter's report is needed; -vn
  // skips the video.
  auto report = tool_output("ffmpeg", {"-i", input.string(), "-vn", "-af", "volumedetect", "-t", "15", "-f", "null", "-"},
                            limits.audio_peak, cancelled, /*want_stderr=*/true);
  if (!report) return std::nullopt;
  return gain_from_volumedetect(*report);
}

bool run_ffmpeg_check(const std::vector<std::string>& args, int rounds, std::chrono::milliseconds interval) {
  platform::ProcessOptions o;
  o.argv.push_back(resolve_tool_path("ffmpeg").string());
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdout_mode = platform::Stdio::Null;
  o.stderr_mode = platform::Stdio::Null;
  std::optional<platform::Child> child;
  try {
    child.emplace(platform::Child::spawn(o));
  } catch (const platform::SpawnError&) {
    return false;
  }
  // With the defaults, 50 rounds of 100 ms give the child about 5 seconds. The first check comes
  // before any sleep, and a child that has ended is answered at the next check instead of after
  // the full wait.
  for (int i = 0; i < rounds; ++i) {
    if (auto status = child->try_wait()) return status->success();
    std::this_thread::sleep_for(interval);
  }
  // The whole group is killed so that processes started by ffmpeg end too, and wait then collects
  // the child's exit status so that no zombie is left.
  child->kill_group();
  child->wait();
  return false;
}

HwCaps probe_hw_caps() {
  HwCaps caps;
  // Encoding one small generated frame shows that the encoder works on this machine, which a
  // listing of compiled-in encoders would not.
  caps.nvenc = run_ffmpeg_check({"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=size=256x144:rate=1",
                                 "-frames:v", "1", "-an", "-c:v", "h264_nvenc", "-preset", "p1", "-f", "null", "-"});
  if (caps.nvenc) {
    // A single run covers both flags, because its filter chain uploads a frame to the CUDA device
    // and scales it there. It encodes with h264_nvenc, so it is tried only after the first test
    // has passed.
    caps.cuda_hwaccel = caps.scale_cuda = run_ffmpeg_check(
        {"-hide_banner", "-loglevel", "error", "-init_hw_device", "cuda=gpu:0", "-filter_hw_device", "gpu", "-f",
         "lavfi", "-i", "color=size=256x144:rate=1", "-frames:v", "1", "-vf", "format=nv12,hwupload,scale_cuda=256:144",
         "-an", "-c:v", "h264_nvenc", "-preset", "p1", "-f", "null", "-"});
  }
  core::log::info(kTranscodeLogTarget, "[Transcode] Hardware caps: NVENC={}, CUDA hwaccel={}, scale_cuda={}, full_gpu={}",
                  caps.nvenc, caps.cuda_hwaccel, caps.scale_cuda, caps.full_gpu() && caps.scale_cuda);
  return caps;
}

namespace {
// `value` stays empty until start_hw_caps_probe fills it, so it must not be read before that call.
struct HwCapsCell {
  std::once_flag started;
  std::promise<HwCaps> promise;
  std::shared_future<HwCaps> value;
};
// Never destroyed: the probe runs on the blocking pool and can finish while the process exits,
// after the destructors of function statics have run.
HwCapsCell& hw_caps_cell() {
  static auto* cell = new HwCapsCell;
  return *cell;
}
}  // namespace

void start_hw_caps_probe() {
  HwCapsCell& cell = hw_caps_cell();
  std::call_once(cell.started, [&cell] {
    // The future is stored before the job is posted, inside call_once, so a caller returning from
    // start_hw_caps_probe finds it valid even while the probe is still running.
    cell.value = cell.promise.get_future().share();
    boost::asio::post(core::blocking_pool(), [&cell] { cell.promise.set_value(probe_hw_caps()); });
  });
}

HwCaps hw_caps() {
  // Makes the wait below valid when nobody has started the probe yet; otherwise it does nothing.
  start_hw_caps_probe();
  return hw_caps_cell().value.get();
}

}  // namespace tessara::services
