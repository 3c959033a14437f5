#include "services/media/thumbnails.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <webp/encode.h>

#include "core/log.h"
#include "services/media/fitted_thumbnail.h"
#include "core/text.h"
#include "platform/file_io.h"
#include "services/media/image_decode.h"
#include "services/media/media_kinds.h"
#include "services/metadata/text_decode.h"
#include "services/media/video_probe.h"

namespace tessara::services {
namespace {

constexpr std::string_view kThumbnailsImporterTarget = "tessara_lib::services::importer";
constexpr std::string_view kVideoPreviewTarget = "tessara_lib::services::video_preview";

std::atomic<int> g_webp_effort{kThumbnailWebpEffort};

// Why making a thumbnail from a picture file failed: while decoding it, or while writing the result.
struct Failure {
  bool decoding;
  std::string text;
};

// ".{name}.{uuid}.tmp{suffix}" beside the target; the suffix lets ffmpeg pick its muxer.
std::filesystem::path temporary_sibling(const std::filesystem::path& target, std::string_view suffix = "") {
  return target.parent_path() / fmt::format(".{}.{}.tmp{}", target.filename().string(), core::uuid_v4(), suffix);
}

void thumbnails_write_all(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw platform::IoError(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Writes the bytes to a fresh temporary sibling and renames it over the target. The folder is
// not created. No fsync: a thumbnail lost to a crash is simply made again, while the rename alone
// already keeps readers from ever seeing a partial file.
void write_thumbnail_file(const std::filesystem::path& target, const std::string& bytes) {
  const std::filesystem::path tmp = temporary_sibling(target);
  platform::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) throw platform::IoError(errno);
  try {
    thumbnails_write_all(fd.get(), bytes);
    if (::close(fd.release()) != 0) throw platform::IoError(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw platform::IoError(errno);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

// Lossless WebP of an 8-bit RGB picture, straight through libwebp with the settings libvips'
// webpsave gives it for lossless at our effort (its default preset and Q 75, method = effort): the
// same pixels come back. Written in the simple container, RIFF, WEBP, VP8L, with no metadata.
std::string encode_webp_lossless(const Picture& rgb) {
  if (rgb.channels != 3 || rgb.pixels.size() < rgb.row_bytes() * rgb.height)
    throw std::runtime_error("WebP encoding takes an 8-bit RGB picture");
  if (rgb.width > static_cast<std::uint32_t>(WEBP_MAX_DIMENSION) ||
      rgb.height > static_cast<std::uint32_t>(WEBP_MAX_DIMENSION))
    throw std::runtime_error(fmt::format("a {}x{} picture is too large for WebP", rgb.width, rgb.height));
  WebPConfig config;
  if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, 75.0f)) throw std::runtime_error("no WebP encoder");
  config.lossless = 1;
  config.method = std::clamp(g_webp_effort.load(), 0, 6);
  if (!WebPValidateConfig(&config)) throw std::runtime_error("invalid WebP settings");
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) throw std::runtime_error("no WebP encoder");
  picture.use_argb = 1;
  picture.width = static_cast<int>(rgb.width);
  picture.height = static_cast<int>(rgb.height);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  const bool ok = WebPPictureImportRGB(&picture, rgb.pixels.data(), static_cast<int>(rgb.row_bytes())) != 0 &&
                  WebPEncode(&config, &picture) != 0;
  const WebPEncodingError code = picture.error_code;
  WebPPictureFree(&picture);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(writer.mem), writer.size);
  WebPMemoryWriterClear(&writer);
  if (!ok) throw std::runtime_error(fmt::format("WebP encoding failed (libwebp error {})", static_cast<int>(code)));
  return out;
}

// The thumbnail's WebP of a fitted picture: a colour one goes to the encoder as it is; others are
// made RGB first, transparency flattened onto white.
std::string encode_resampled(const Picture& resampled) {
  if (resampled.channels == 3) return encode_webp_lossless(resampled);
  return encode_webp_lossless(resampled.has_alpha() ? flatten_onto_white(resampled) : to_rgb8(resampled));
}

// The fitted, converted picture written to the target; the error text on failure.
std::optional<std::string> store_resampled(const Picture& resampled, const std::filesystem::path& target) {
  try {
    write_thumbnail_file(target, encode_resampled(resampled));
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::optional<Failure> thumbnail_from_file(const std::filesystem::path& source, const std::filesystem::path& target,
                                           std::uint32_t max_size) {
  Picture resampled;
  try {
    resampled = decode_fitted_picture(source, max_size);
  } catch (const DecodeError& e) {
    return Failure{true, e.what()};
  } catch (const std::exception& e) {
    return Failure{true, e.what()};
  }
  if (auto error = store_resampled(resampled, target)) return Failure{false, std::move(*error)};
  return std::nullopt;
}

bool thumbnails_regular_file_at(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool thumbnails_path_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string seek_text(double seconds) { return fmt::format("{:.3f}", seconds); }

// One ffmpeg attempt at a seek time, writing to a temporary sibling renamed over the target on
// success. The temporary file is removed after a failure.
bool grab_frame(std::string_view video, const std::filesystem::path& target, std::uint32_t max_size, double seek,
                const VideoThumbnailOptions& options) {
  const std::filesystem::path tmp = temporary_sibling(target, ".webp");
  const std::vector<std::string> args{"-hide_banner", "-loglevel", "error",   "-y",    "-ss",
                                      seek_text(seek), "-i",       std::string(video), "-frames:v", "1",
                                      "-an",           "-sn",      "-vf",     fmt::format("scale={}:-1", max_size),
                                      "-c:v",          "libwebp",  "-quality", "85",   tmp.string()};
  platform::ProcessResult result;
  try {
    result = options.run_ffmpeg ? options.run_ffmpeg(args, options.frame_timeout)
                                : run_media_tool("ffmpeg", args, options.frame_timeout);
  } catch (const std::exception& e) {
    core::log::warn(kVideoPreviewTarget, "Cannot start ffmpeg for video thumbnail {}: {}", video, e.what());
    ::unlink(tmp.c_str());
    return false;
  }
  if (result.success() && thumbnails_regular_file_at(tmp) && ::rename(tmp.c_str(), target.c_str()) == 0) return true;

  std::string why(trim_unicode(from_utf8_lossy(result.stderr_text)));
  if (result.timed_out) {
    std::string limit = fmt::format("timed out after {}", duration_text(options.frame_timeout));
    why = why.empty() ? limit : limit + ": " + why;
  } else if (result.success() && why.empty()) {
    why = thumbnails_regular_file_at(tmp) ? "the frame could not be moved into place" : "ffmpeg wrote no frame";
  }
  core::log::warn(kVideoPreviewTarget, "Video thumbnail extraction failed for {} at {:.3f}s: {}", video, seek, why);
  ::unlink(tmp.c_str());
  return false;
}

}  // namespace

std::filesystem::path thumbnails_dir(const std::filesystem::path& library_root) { return library_root / "thumbnails"; }

std::filesystem::path thumbnail_path(const std::filesystem::path& library_root, std::string_view file_hash) {
  return thumbnails_dir(library_root) / (std::string(file_hash.substr(0, 16)) + ".webp");
}

void remove_thumbnail(const std::filesystem::path& library_root, std::string_view file_hash) {
  std::error_code ec;
  std::filesystem::remove(thumbnail_path(library_root, file_hash), ec);
}

Picture fit_decoded_rows(ImageRows& image, std::uint32_t max_size) {
  // The fit goes by the picture's own size, never by the size it was decoded at. The box is square,
  // so the stored picture is fitted and the small result turned upright as a viewer shows it.
  auto [w, h] = thumbnail_size(image.source_width(), image.source_height(), max_size);
  return apply_orientation(area_resample(image.source_width(), image.source_height(), image.channels(),
                                         image.reader(), w, h, image.shrink()),
                           image.orientation());
}

Picture decode_fitted_picture(const std::filesystem::path& source, std::uint32_t max_size) {
  ImageRows image = ImageRows::open(source, max_size);
  return fit_decoded_rows(image, max_size);
}

bool save_fitted_thumbnail(const Picture& fitted, const std::filesystem::path& target) {
  const std::optional<std::string> error = store_resampled(fitted, target);
  if (!error) return true;
  core::log::error(kThumbnailsImporterTarget, "Failed to save thumbnail: {}", *error);
  return false;
}

std::string encode_thumbnail_webp(const Picture& picture, std::uint32_t max_size) {
  auto [w, h] = thumbnail_size(picture.width, picture.height, max_size);
  return encode_resampled(area_resample(picture, w, h));
}

bool save_thumbnail(const Picture& picture, const std::filesystem::path& target, std::uint32_t max_size) {
  std::optional<std::string> error;
  try {
    auto [w, h] = thumbnail_size(picture.width, picture.height, max_size);
    error = store_resampled(area_resample(picture, w, h), target);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error) {
    core::log::error(kThumbnailsImporterTarget, "Failed to save thumbnail: {}", *error);
    return false;
  }
  return true;
}

bool generate_image_thumbnail(std::string_view source, std::string_view target, std::uint32_t max_size) {
  auto failure = thumbnail_from_file(std::filesystem::path(source), std::filesystem::path(target), max_size);
  if (!failure) return true;
  if (failure->decoding)
    core::log::error(kThumbnailsImporterTarget, "[Thumbnail] Decoder failed for path={}: {}", source, failure->text);
  else
    core::log::error(kThumbnailsImporterTarget, "Failed to save thumbnail: {}", failure->text);
  return false;
}

std::vector<std::filesystem::path> video_picture_candidates(std::string_view video) {
  static constexpr std::string_view kExtensions[] = {".jpg", ".jpeg", ".png", ".webp"};
  static constexpr std::string_view kSuffixes[] = {"", "-poster", "-thumb", "-fanart"};
  static constexpr std::string_view kFolderNames[] = {"folder", "poster", "thumb", "cover"};
  std::vector<std::filesystem::path> out;
  auto name = path_file_name(video);
  if (!name || !is_valid_utf8(*name)) return out;
  // The stem drops the last extension; a name whose only dot leads keeps it whole.
  std::string_view stem = *name;
  if (auto dot = stem.rfind('.'); dot != std::string_view::npos && dot != 0) stem = stem.substr(0, dot);
  // The folder is the path up to the name; a bare name lives in the current folder.
  std::string_view folder_text = video.substr(0, static_cast<std::size_t>(name->data() - video.data()));
  const std::filesystem::path folder{std::string(folder_text)};
  for (auto suffix : kSuffixes) {
    for (auto ext : kExtensions) {
      out.push_back(folder / (std::string(*name) + std::string(suffix) + std::string(ext)));
      out.push_back(folder / (std::string(stem) + std::string(suffix) + std::string(ext)));
    }
  }
  for (auto base : kFolderNames)
    for (auto ext : kExtensions) out.push_back(folder / (std::string(base) + std::string(ext)));
  return out;
}

bool generate_video_thumbnail(std::string_view video, std::string_view target_text, std::uint32_t max_size,
                              const VideoThumbnailOptions& options) {
  const std::filesystem::path target{std::string(target_text)};
  for (const auto& candidate : video_picture_candidates(video)) {
    if (!thumbnails_path_exists(candidate)) continue;
    // Only the first picture found is tried; when it fails the frame grab takes over quietly.
    if (!thumbnail_from_file(candidate, target, max_size)) {
      core::log::info(kThumbnailsImporterTarget, "Used existing thumbnail: {}", candidate.string());
      return true;
    }
    break;
  }

  if (!ffmpeg_available()) {
    core::log::warn(kVideoPreviewTarget, "Cannot generate video thumbnail: ffmpeg is unavailable");
    return false;
  }
  double seek = 0.5;
  if (auto info = probe_video_info(std::filesystem::path(std::string(video)), options.probe_timeout);
      info && info->duration > 1.0)
    seek = info->duration * 0.5;
  for (double at : {seek, 0.0})
    if (grab_frame(video, target, max_size, at, options)) return true;
  return false;
}

namespace testing {
void set_webp_effort(int effort) { g_webp_effort = effort < 0 ? kThumbnailWebpEffort : effort; }
}  // namespace testing

}  // namespace tessara::services
