#pragma once
// Preview frames of videos: eight small WebP stills per video content, spread over its length, kept
// in <library root>/previews/<first 16 characters of the file hash>. A generation writes them into
// a dotted staging folder beside it and renames that into place only when all eight frames and the
// ".complete" marker are there, so a reader never sees a half-filled folder.
//
// All calls block; run them on the blocking pool. Nothing here reports errors: a failed source is
// cleaned up and the next one tried.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "services/media/media_tools.h"

namespace tessara::services {

inline constexpr int kPreviewFrameCount = 8;
inline constexpr int kPreviewFrameWidth = 400;
inline constexpr int kPreviewFrameQuality = 80;
inline constexpr std::string_view kPreviewMarkerName = ".complete";
inline constexpr std::string_view kPreviewMarkerContent = "complete\n";

// <library root>/previews
std::filesystem::path previews_dir(const std::filesystem::path& library_root);
// <library root>/previews/<first 16 characters of the hash>
std::filesystem::path preview_dir(const std::filesystem::path& library_root, std::string_view file_hash);

// Seconds of frame i for a video of `duration` seconds: duration * (0.05 + 0.1125 * i).
double preview_frame_time(double duration, int frame);

// The eight frame paths in frame order when the preview folder is complete (marker and frames are
// regular files); otherwise none.
std::vector<std::filesystem::path> cached_preview_frames(const std::filesystem::path& library_root,
                                                         std::string_view file_hash);

// "-hwaccel cuda" when this machine's ffmpeg lists cuda among its hardware decoders, else nothing.
// Asked once per process.
const std::vector<std::string>& preview_hwaccel_args();

// The ffmpeg arguments (the program itself not included) that write all eight frames of `source`
// into `staging` in one process.
std::vector<std::string> preview_frames_args(const std::vector<std::string>& hwaccel, const std::string& source,
                                             double duration, const std::filesystem::path& staging);

struct PreviewOptions {
  std::chrono::milliseconds probe_timeout = kFfprobeTimeout;
  // The one ffmpeg process of a source is killed (with its group) after this long.
  std::chrono::milliseconds ffmpeg_timeout = kFfmpegFrameTimeout;
  // Replaces the hardware-decoding arguments the machine's ffmpeg offers.
  std::optional<std::vector<std::string>> hwaccel;
  // Runs ffmpeg with these arguments; empty means the resolved ffmpeg through run_media_tool.
  // Throws platform::SpawnError when it cannot start.
  std::function<platform::ProcessResult(const std::vector<std::string>& args, std::chrono::milliseconds timeout)>
      run_ffmpeg;
};

// Makes the preview folder complete from the first candidate that is a regular file still holding
// content `file_hash` and that ffmpeg can read. A run with hardware decoding that fails is tried
// once more without it: ffmpeg lists decoders it was built with, not ones the machine can use.
// Returns at once when a generation for the same folder is already running in this process.
void generate_video_preview_frames(const std::vector<std::string>& candidates, std::string_view file_hash,
                                   const std::filesystem::path& library_root, const PreviewOptions& options = {});

// Deletes the preview folder with its contents; every failure is ignored.
void remove_video_previews(const std::filesystem::path& library_root, std::string_view file_hash);

}  // namespace tessara::services
