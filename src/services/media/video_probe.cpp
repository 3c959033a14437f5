/*
 * Runs ffprobe on a video and turns its JSON report into typed values. There are two paths, each
 * with a function that starts the process and one that reads the text, so the reading works on any
 * report without a process. The probe_video_info path needs size and duration and answers any
 * failure with an empty optional. The probe_video_stream path needs only the size, treats the
 * frame rate as optional and returns an error text saying which step failed.
 */
#include "services/media/video_probe.h"

#include <cstdint>
#include <limits>

#include "core/json.h"
#include "services/metadata/text_decode.h"

namespace tessara::services {
namespace {

using core::Json;

// A JSON integer that fits a signed 64-bit integer.
std::optional<std::int64_t> json_i64(const Json& v) {
  // The unsigned case goes first because is_number_integer is also true for unsigned values; a
  // value above the signed maximum would otherwise be converted out of range.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // Floating-point numbers and strings end up with no value, so 1920.0 or "1920" is refused.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// A JSON integer that fits an unsigned 64-bit integer.
std::optional<std::uint64_t> json_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    // Only signed values get here, and a negative one such as -1 is refused rather than wrapped to
    // a huge number.
    auto i = v.get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

}  // namespace

// The parser's message without nlohmann's "[json.exception.parse_error.N] " tag.
std::string json_parser_message(const std::exception& e) {
  std::string_view w = e.what();
  if (!w.empty() && w.front() == '[') {
    auto close = w.find("] ");
    if (close != std::string_view::npos) w.remove_prefix(close + 2);
  }
  return std::string(w);
}

// Takes a plain number or a fraction: "25" gives 25 and "30000/1001" about 29.97. Both halves of a
// fraction must parse.
std::optional<double> parse_frame_rate(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return parse_f64(text);
  auto num = parse_f64(text.substr(0, slash));
  auto den = parse_f64(text.substr(slash + 1));
  if (!num || !den) return std::nullopt;
  // "0/0" has no positive denominator, so it gives no rate instead of dividing by zero.
  if (*den > 0) return *num / *den;
  return std::nullopt;
}

// All or nothing: a report lacking a usable width, height or duration gives no value, not a partly
// filled one.
std::optional<VideoInfo> video_info_from_report(std::string_view stdout_text) {
  Json root;
  try {
    root = Json::parse(from_utf8_lossy(stdout_text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!root.is_object()) return std::nullopt;
  auto streams = root.find("streams");
  if (streams == root.end() || !streams->is_array() || streams->empty()) return std::nullopt;
  const Json& stream = (*streams)[0];
  if (!stream.is_object()) return std::nullopt;
  auto w = stream.find("width");
  auto h = stream.find("height");
  if (w == stream.end() || h == stream.end()) return std::nullopt;
  auto width = json_i64(*w), height = json_i64(*h);
  if (!width || !height) return std::nullopt;
  auto format = root.find("format");
  if (format == root.end() || !format->is_object()) return std::nullopt;
  auto duration_text = format->find("duration");
  // The duration has to be a JSON string holding a number, such as "12.5"; a bare JSON number is
  // refused.
  if (duration_text == format->end() || !duration_text->is_string()) return std::nullopt;
  auto duration = parse_f64(duration_text->get_ref<const std::string&>());
  if (!duration) return std::nullopt;
  // Narrowed as the catalogue stores them (32 bits).
  return VideoInfo{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height), *duration};
}

// Unlike video_info_from_report, this reads no "format" section and keeps the size as 64-bit
// values. Exactly one of `info` and `error` is filled by each return.
StreamProbe stream_info_from_report(std::string_view stdout_text) {
  StreamProbe out;
  Json root;
  try {
    root = Json::parse(from_utf8_lossy(stdout_text));
  } catch (const std::exception& e) {
    out.error = "Failed to parse ffprobe output: " + json_parser_message(e);
    return out;
  }
  // Points into `root`, which outlives each use of it here.
  const Json* stream = nullptr;
  if (root.is_object()) {
    auto streams = root.find("streams");
    if (streams != root.end() && streams->is_array() && !streams->empty()) stream = &(*streams)[0];
  }
  if (!stream) {
    out.error = "No video stream found";
    return out;
  }
  auto field = [&](const char* key) -> std::optional<std::uint64_t> {
    // A stream entry that isn't an object counts as one without the field, so it is reported as a
    // missing width.
    if (!stream->is_object()) return std::nullopt;
    auto it = stream->find(key);
    if (it == stream->end()) return std::nullopt;
    return json_u64(*it);
  };
  auto width = field("width");
  if (!width) {
    out.error = "Missing width in ffprobe output";
    return out;
  }
  auto height = field("height");
  if (!height) {
    out.error = "Missing height in ffprobe output";
    return out;
  }
  StreamInfo info{*width, *height, std::nullopt};
  // Only one rate text is chosen: r_frame_rate when present, else avg_frame_rate.
  const Json* rate = nullptr;
  // The stream is known to be an object by now, since its width was found. An r_frame_rate that
  // isn't a string is passed over in favour of avg_frame_rate.
  for (const char* key : {"r_frame_rate", "avg_frame_rate"}) {
    auto it = stream->find(key);
    if (it != stream->end() && it->is_string()) {
      rate = &*it;
      break;
    }
  }
  // A chosen text that doesn't parse, or reads "0/0", leaves the rate empty without failing the
  // probe.
  if (rate) info.frame_rate = parse_frame_rate(rate->get_ref<const std::string&>());
  out.info = info;
  return out;
}

std::optional<VideoInfo> probe_video_info(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  if (!ffprobe_available()) return std::nullopt;
  platform::ProcessResult r;
  try {
    // v:0 limits the report to the first video stream, which is why the reader takes element 0.
    // The size comes from the stream, the duration from the container.
    r = run_media_tool("ffprobe",
                       {"-v", "error", "-select_streams", "v:0", "-show_entries", "format=duration:stream=width,height",
                        "-of", "json", path.string()},
                       timeout);
  } catch (const platform::SpawnError&) {
    return std::nullopt;
  }
  if (!r.success()) return std::nullopt;
  return video_info_from_report(r.stdout_text);
}

StreamProbe probe_video_stream(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  platform::ProcessResult r;
  try {
    r = run_media_tool("ffprobe",
                       {"-v", "error", "-select_streams", "v:0", "-show_entries",
                        "stream=width,height,r_frame_rate,avg_frame_rate", "-of", "json", path.string()},
                       timeout);
  } catch (const platform::SpawnError& e) {
    // A failed start becomes error text here, where probe_video_info gives only an empty result.
    return StreamProbe{std::nullopt, std::string("Failed to run ffprobe: ") + e.what()};
  }
  // Tested before the exit status, so a timeout is reported as such and not as a general failure
  // with whatever ffprobe had printed.
  if (r.timed_out) return StreamProbe{std::nullopt, "ffprobe error: timed out after " + duration_text(timeout)};
  if (!r.status.success()) {
    return StreamProbe{std::nullopt,
                       "ffprobe error: " + std::string(trim_unicode(from_utf8_lossy(r.stderr_text)))};
  }
  return stream_info_from_report(r.stdout_text);
}

}  // namespace tessara::services
