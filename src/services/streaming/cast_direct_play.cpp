/*
 * Decides whether a file can be cast unchanged, answering the first reason against it or nullopt.
 * cast_direct_play_failure runs ffprobe on the video and passes the JSON to cast_video_failure;
 * only when that finds no objection does it run the audio probe and pass its text to
 * cast_audio_failure. The argument builders and these two checks belong together, because a field
 * dropped from the requested entries looks to the checks like a value the file lacks. A probe that
 * throws is reported as a reason too.
 */
#include "services/streaming/cast_direct_play.h"

#include <algorithm>
#include <array>
#include <exception>

#include "core/json.h"
#include "platform/process.h"
#include "services/media/media_tools.h"
#include "services/media/video_probe.h"
#include "services/metadata/text_decode.h"

namespace tessara::services {

namespace {

// The member's text lower-cased; empty when absent or not text.
std::string lower_text(const core::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return ascii_lower(it->get_ref<const std::string&>());
}

// ffprobe names a demuxer by a comma-separated list, and one whole-name match is enough:
// "mov,mp4,m4a,3gp,3g2,mj2" passes at its first name, "matroska,webm" matches nothing. Empty text
// gives false.
bool is_mp4_family(std::string_view format_names) {
  static constexpr std::array<std::string_view, 6> kNames = {"mov", "mp4", "m4a", "3gp", "3g2", "mj2"};
  for (;;) {
    const auto comma = format_names.find(',');
    // Without a comma this takes all the remaining text, so the last name is still tested before
    // the loop gives up.
    const std::string_view name = format_names.substr(0, comma);
    if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) return true;
    if (comma == std::string_view::npos) return false;
    format_names.remove_prefix(comma + 1);
  }
}

// A JSON integer above zero.
bool positive_integer(const core::Json& v) {
  // Unsigned is asked first because is_number_integer is also true for unsigned values, and a very
  // large one read as int64 would turn negative.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() > 0;
  if (v.is_number_integer()) return v.get<std::int64_t>() > 0;
  return false;
}

// The result is a view into `s`, so the caller's text must outlive it.
std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> cast_video_probe_args(const std::filesystem::path& file) {
  return {"-v", "error", "-show_entries",
          "format=format_name:stream=codec_name,profile,level,pix_fmt,width,height,avg_frame_rate",
          "-select_streams", "v:0", "-of", "json", file.string()};
}

// csv=p=0 leaves out the section name, so the output is the bare codec name that
// cast_audio_failure compares.
std::vector<std::string> cast_audio_probe_args(const std::filesystem::path& file) {
  return {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
          file.string()};
}

std::optional<std::string> cast_video_failure(std::string_view probe_json) {
  core::Json root;
  try {
    root = core::Json::parse(probe_json);
  } catch (const std::exception& e) {
    return "ffprobe JSON parse failed: " + json_parser_message(e);
  }
  // Stands in for a missing or mistyped object, so the lookups below find absent keys instead of
  // throwing. It is a named local because references are bound to it.
  const core::Json empty = core::Json::object();
  const core::Json& format = root.is_object() && root.contains("format") ? root["format"] : empty;
  if (!is_mp4_family(format.is_object() ? lower_text(format, "format_name") : std::string()))
    return "container is not MP4/MOV";
  const core::Json* streams = root.is_object() && root.contains("streams") ? &root["streams"] : nullptr;
  if (!streams || !streams->is_array() || streams->empty()) return "no video stream";
  // The probe selects v:0, so the first entry is the only stream of interest.
  const core::Json& s = (*streams)[0].is_object() ? (*streams)[0] : empty;
  if (lower_text(s, "codec_name") != "h264") return "video codec is not H.264";
  // Searched as a substring: "high 10" and "high 4:2:2" are refused, "high" passes. An absent
  // profile passes too and leaves the decision to the pixel format, which must be present.
  const std::string profile = lower_text(s, "profile");
  for (std::string_view bad : {"10", "4:2:2", "4:4:4"})
    if (profile.find(bad) != std::string::npos) return "H.264 profile is not broadly Chromecast-safe";
  const std::string pix = lower_text(s, "pix_fmt");
  if (pix != "yuv420p" && pix != "yuvj420p" && pix != "nv12") return "pixel format is not 8-bit 4:2:0";
  // The level is an integer ten times its printed form, so 41 is 4.1 and passes while 42 fails. A
  // missing or non-integer level is not held against the file.
  if (auto it = s.find("level"); it != s.end()) {
    if ((it->is_number_unsigned() && it->get<std::uint64_t>() > 41) ||
        (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() > 41))
      return "H.264 level is above 4.1";
  }
  // An absent key becomes null here, which positive_integer rejects; that also makes the unsigned
  // reads below valid.
  const core::Json width = s.value("width", core::Json()), height = s.value("height", core::Json());
  if (!positive_integer(width) || !positive_integer(height)) return "missing video dimensions";
  const std::uint64_t w = width.get<std::uint64_t>(), h = height.get<std::uint64_t>();
  // Width and height have separate limits, so a portrait 1080x1920 video is refused for its
  // height.
  if (w > 1920 || h > 1080) return "resolution is above 1080p";
  if (auto it = s.find("avg_frame_rate"); it != s.end() && it->is_string()) {
    // A rate that cannot be parsed counts as 30 and passes both limits. The extra half frame
    // tolerates rounding. The stricter limit starts just above 720 lines, so a 900-line video at
    // 50 fps is refused although a 720-line one passes.
    const double rate = parse_frame_rate(it->get_ref<const std::string&>()).value_or(30.0);
    if (h > 720 && rate > 30.5) return "1080p frame rate is above 30 fps";
    if (h <= 720 && rate > 60.5) return "720p frame rate is above 60 fps";
  }
  return std::nullopt;
}

std::optional<std::string> cast_audio_failure(std::string_view probe_output) {
  // The decoded text is a temporary that lasts until the end of this statement, long enough for
  // the view from trim because the result is stored as a string.
  const std::string codec = ascii_lower(trim(from_utf8_lossy(probe_output)));
  // Empty output means the file has no audio stream, which is no obstacle.
  if (codec.empty() || codec == "aac" || codec == "mp3") return std::nullopt;
  return "audio codec is not AAC/MP3";
}

std::optional<std::string> cast_direct_play_failure(const std::filesystem::path& file,
                                                    std::chrono::milliseconds probe_timeout) {
  platform::ProcessResult video;
  try {
    video = run_media_tool("ffprobe", cast_video_probe_args(file), probe_timeout);
  } catch (const std::exception& e) {
    return std::string("ffprobe failed: ") + e.what();
  }
  // A run killed at its time limit did not exit with 0.
  if (!video.success()) return "ffprobe returned an error";
  // A refusal here saves the second ffprobe run.
  if (auto failure = cast_video_failure(video.stdout_text)) return failure;

  platform::ProcessResult audio;
  try {
    audio = run_media_tool("ffprobe", cast_audio_probe_args(file), probe_timeout);
  } catch (const std::exception& e) {
    return std::string("audio ffprobe failed: ") + e.what();
  }
  // Its exit code says nothing useful, but a run cut off at the limit has not answered at all.
  if (audio.timed_out) return "audio ffprobe failed: timed out after " + duration_text(probe_timeout);
  return cast_audio_failure(audio.stdout_text);
}

}  // namespace tessara::services
