#pragma once
// Facts about one media file for API clients: the first video stream as ffprobe describes it
// (with a verdict on a variable frame rate), and a file's picture size (videos through ffprobe,
// images from their header alone). Both block (run them on the blocking pool), never throw for a
// bad file, and answer {"success": false, "error": ...} for every failure.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "services/media/media_tools.h"

namespace tessara::services {

// "30000/1001" → 29.97..., "25" → 25; an unparsable numerator counts 0, an unparsable
// denominator 1, and a zero denominator makes the whole rate 0.
double frame_rate_or_zero(std::string_view text);
// Whether a stream's base rate (r) against its average rate (avg) means a variable frame rate.
bool is_variable_frame_rate(double r, double avg);

// ffprobe's JSON report on the first video stream turned into the answer (exposed for tests).
core::Json video_details_from_report(std::string_view stdout_text);
// The whole probe of one file; ffprobe is killed after `timeout`.
core::Json probe_video_details(const std::filesystem::path& path, std::chrono::milliseconds timeout = kFfprobeTimeout);

// Width and height from an image's header, read by the loader its extension names; no pixel is
// decoded. `upright`: as shown under the EXIF orientation the header records (a picture turned a
// quarter has its sides swapped); otherwise as stored. Throws DecodeError with the reader's message.
std::pair<std::uint32_t, std::uint32_t> read_image_header(const std::filesystem::path& path, bool upright = false);
// Whether the dimensions reader treats the file as a video (its own, wider extension list).
bool is_dimensions_video(const std::filesystem::path& path);
// Width and height (and "fps" for a video whose rate is known) of one file.
core::Json read_file_dimensions(const std::filesystem::path& path, std::chrono::milliseconds timeout = kFfprobeTimeout);

}  // namespace tessara::services
