#pragma once
// Measuring videos with ffprobe. probe_video_info feeds the catalogue and fails quietly;
// probe_video_stream reports why it failed. Both block (run them on the blocking pool) and both
// kill a probe that runs past the time-out.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "services/media/media_tools.h"

namespace tessara::services {

struct VideoInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double duration = 0;  // seconds
};

struct StreamInfo {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::optional<double> frame_rate;
};

// Either the stream info or one of the texts "Failed to run ffprobe: {}", "ffprobe error: {}",
// "Failed to parse ffprobe output: {}", "No video stream found", "Missing width in ffprobe
// output", "Missing height in ffprobe output".
struct StreamProbe {
  std::optional<StreamInfo> info;
  std::string error;
};

// Width, height and duration; nothing on any failure (and nothing started when ffprobe is unavailable).
std::optional<VideoInfo> probe_video_info(const std::filesystem::path& path,
                                          std::chrono::milliseconds timeout = kFfprobeTimeout);
StreamProbe probe_video_stream(const std::filesystem::path& path,
                               std::chrono::milliseconds timeout = kFfprobeTimeout);

// "30000/1001" → 29.97..., "25" → 25; none for a denominator that is not positive or text that
// does not parse.
std::optional<double> parse_frame_rate(std::string_view text);

// A JSON parser's message without nlohmann's "[json.exception.parse_error.N] " tag.
std::string json_parser_message(const std::exception& e);

// The two readers of ffprobe's JSON report, apart from the process (exposed for tests).
std::optional<VideoInfo> video_info_from_report(std::string_view stdout_text);
StreamProbe stream_info_from_report(std::string_view stdout_text);

}  // namespace tessara::services
