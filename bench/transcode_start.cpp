// One run over a 20 s 1080p30 clip made here: plain ffmpeg with the software argument list a start
// would build (time to the first segment listed in the playlist and to "#EXT-X-ENDLIST") against
// start_hls_transcode (time to its answer, which includes the probes and the loudness measurement,
// and to its playlist's "#EXT-X-ENDLIST"), then the time stop_all_transcodes takes to leave no
// ffmpeg and no work folder. Usage: bench_transcode_start [seconds=20]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log.h"
#include "core/runtime.h"
#include "platform/process.h"
#include "services/streaming/media_probes.h"
#include "services/streaming/transcode_args.h"
#include "services/streaming/transcode_service.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ts = tessara::services;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Whether any process still has `needle` on its command line.
bool process_with(const std::string& needle) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = slurp(e.path() / "cmdline");
    if (cmd.find(needle) != std::string::npos && cmd.find("bench_transcode_start") == std::string::npos) return true;
  }
  return false;
}

// Polls the playlist every 5 ms; returns {first segment listed, end tag} in seconds from t0.
std::pair<double, double> watch_playlist(const fs::path& playlist, Clock::time_point t0, double limit_s) {
  double first = -1, end = -1;
  while (since(t0) < limit_s) {
    std::string text = slurp(playlist);
    if (first < 0 && text.find("segment_0.ts") != std::string::npos) first = since(t0);
    if (text.find("#EXT-X-ENDLIST") != std::string::npos) {
      end = since(t0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  return {first, end};
}

}  // namespace

int main(int argc, char** argv) {
  tessara::core::log::set_stdout(false);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  char tmpl[] = "/tmp/bench-transcode-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path clip = root / "clip.mp4";
  {
    tessara::platform::ProcessOptions o;
    o.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
              "testsrc2=size=1920x1080:rate=30", "-f", "lavfi", "-i", "sine=frequency=440", "-t",
              std::to_string(seconds), "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac",
              clip.string()};
    if (!tessara::platform::run_process(o).success()) {
      std::fprintf(stderr, "could not make the clip\n");
      return 1;
    }
  }

  // Plain ffmpeg with the software list a start would build for this clip.
  const fs::path plain_out = root / "plain";
  fs::create_directories(plain_out);
  ts::MediaProbe probe = ts::probe_media_blocking(clip);
  auto gain = ts::measure_audio_peak_blocking(clip);
  auto args = ts::build_ffmpeg_args(clip, plain_out, 0, {}, true, probe, std::nullopt, gain, ts::HwCaps{});
  tessara::platform::ProcessOptions po;
  po.argv = args;
  po.stdout_mode = tessara::platform::Stdio::Null;
  po.stderr_mode = tessara::platform::Stdio::Null;
  auto t0 = Clock::now();
  auto child = tessara::platform::Child::spawn(po);
  auto [plain_first, plain_end] = watch_playlist(plain_out / "playlist.m3u8", t0, 600);
  child.wait();

  // The service, software path, work folders under the same root.
  tessara::core::Runtime rt(2);
  ts::TranscodeServiceOptions options;
  options.caps = ts::HwCaps{};
  options.temp_root = root;
  ts::TranscodeService service(options);
  auto t1 = Clock::now();
  auto fut = asio::co_spawn(rt.executor(), service.start_hls_transcode(clip, {}, 0, true, std::nullopt), asio::use_future);
  ts::TranscodeStart started = fut.get();
  double answer = since(t1);
  fs::path out = *service.session_output_dir(started.stream_id);
  auto [service_first, service_end] = watch_playlist(out / "playlist.m3u8", t1, 600);

  // Stop-all while a second transcode is running, then watch for leftovers.
  auto fut2 = asio::co_spawn(rt.executor(), service.start_hls_transcode(clip, {}, 0, true, std::nullopt), asio::use_future);
  ts::TranscodeStart second = fut2.get();
  fs::path work = service.session_output_dir(second.stream_id)->parent_path();
  auto t2 = Clock::now();
  service.stop_all_transcodes();
  double stop_call = since(t2);
  while ((fs::exists(work) || process_with(work.string())) && since(t2) < 5) std::this_thread::sleep_for(1ms);
  double stop_clean = since(t2);
  bool clean = !fs::exists(work) && !process_with(work.string());

  std::printf("clip: %d s 1080p30 H.264/AAC; list: %zu arguments, libx264 ultrafast\n", seconds, args.size());
  std::printf("plain ffmpeg:   first segment listed %.3f s, ENDLIST %.3f s (%.2fx real time)\n", plain_first, plain_end,
              seconds / plain_end);
  std::printf("service:        answer %.3f s, first segment listed %.3f s, ENDLIST %.3f s (%.2fx real time)\n", answer,
              service_first, service_end, seconds / service_end);
  std::printf("answer - plain first segment: %+.3f s (target <= 1 s)\n", answer - plain_first);
  // From the first listed segment to the end tag: the encoding itself, without the start-up of
  // either side (the service probes and measures loudness before its ffmpeg starts).
  std::printf("encoding speed ratio service/plain (first segment to ENDLIST): %.3f (target >= 0.95)\n",
              (plain_end - plain_first) / (service_end - service_first));
  std::printf("stop-all: call %.3f s, nothing left after %.3f s: %s (target within 1 s)\n", stop_call, stop_clean,
              clean ? "yes" : "NO");
  rt.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
