#pragma once
// Thumbnails: small WebP previews named by the item's file hash in the library's `thumbnails`
// folder. Pictures are decoded by extension, fitted into a square box with an area average,
// flattened onto white and stored as lossless WebP; videos use a picture lying beside them, else
// one frame grabbed by ffmpeg. Every file is written under a temporary sibling name and renamed
// into place, because thumbnails are served as immutable: no reader may see half a file.
//
// None of these report errors: failures are logged and give false. All block.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "services/media/media_tools.h"
#include "services/media/thumbnail_pixels.h"

namespace tessara::services {

// The size the importer and the background passes ask for.
inline constexpr std::uint32_t kThumbnailSize = 400;
// libwebp's effort for the lossless encoder (0 fastest ... 6 smallest).
inline constexpr int kThumbnailWebpEffort = 1;

// <library root>/thumbnails
std::filesystem::path thumbnails_dir(const std::filesystem::path& library_root);
// <library root>/thumbnails/<first 16 characters of the hash>.webp
std::filesystem::path thumbnail_path(const std::filesystem::path& library_root, std::string_view file_hash);
// Removes an item's thumbnail, ignoring any failure.
void remove_thumbnail(const std::filesystem::path& library_root, std::string_view file_hash);

// Decodes `source` by its extension and stores its thumbnail at `target`. Logs
// "[Thumbnail] Decoder failed for path={}: {}" when the picture cannot be decoded.
bool generate_image_thumbnail(std::string_view source, std::string_view target, std::uint32_t max_size);

// A picture file decoded by its extension (a JPEG scaled down while decoding, see
// jpeg_shrink_for_thumbnail), fitted into the max_size box by its own size and area averaged: the
// thumbnail's pixels before the conversion to RGB. Throws DecodeError and std::exception.
Picture decode_fitted_picture(const std::filesystem::path& source, std::uint32_t max_size);

// Fits, resamples and converts an already decoded picture and stores it at `target` as lossless
// WebP. Logs "Failed to save thumbnail: {}" when the file cannot be written.
bool save_thumbnail(const Picture& picture, const std::filesystem::path& target, std::uint32_t max_size);

// The WebP bytes `save_thumbnail` would store (exposed for benchmarks and tests).
std::string encode_thumbnail_webp(const Picture& picture, std::uint32_t max_size);

struct VideoThumbnailOptions {
  // Each ffmpeg frame grab is killed after this long and counts as a failed attempt.
  std::chrono::milliseconds frame_timeout = kFfmpegFrameTimeout;
  std::chrono::milliseconds probe_timeout = kFfprobeTimeout;
  // Runs ffmpeg with these arguments; empty means the resolved ffmpeg through run_media_tool.
  // Throws platform::SpawnError when it cannot start.
  std::function<platform::ProcessResult(const std::vector<std::string>& args, std::chrono::milliseconds timeout)>
      run_ffmpeg;
};

// A picture beside the video (clip.jpg, clip-poster.png, folder.jpg, ...) when there is one,
// otherwise a frame from the middle of the video (0.5 s for short or unprobeable ones, then 0 s),
// `max_size` pixels wide.
bool generate_video_thumbnail(std::string_view video, std::string_view target, std::uint32_t max_size,
                              const VideoThumbnailOptions& options = {});

// The pictures beside a video that may stand for it, in the order they are tried.
std::vector<std::filesystem::path> video_picture_candidates(std::string_view video);

namespace testing {
// Overrides the encoder effort for the whole process (benchmarks compare effort levels); a
// negative value restores kThumbnailWebpEffort.
void set_webp_effort(int effort);
}  // namespace testing

}  // namespace tessara::services
