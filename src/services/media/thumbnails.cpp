#include "services/media/thumbnails.h"

#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vips/vips.h>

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

std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// libvips 8.14 wraps even a stripped lossless image in the extended container, with a generated
// EXIF chunk beside the bitstream. Stripping is what we asked for, so when the file holds one VP8L
// bitstream and nothing but EXIF or XMP besides, keep the simple form: RIFF, WEBP, VP8L.
std::string simple_lossless_container(std::string webp) {
  const std::string_view v(webp);
  if (v.size() < 20 || v.substr(0, 4) != "RIFF" || v.substr(8, 4) != "WEBP" || v.substr(12, 4) != "VP8X") return webp;
  std::size_t at = 12;
  std::optional<std::pair<std::size_t, std::size_t>> bitstream;  // [begin, end) of the VP8L chunk
  while (at < webp.size()) {
    if (at + 8 > webp.size()) return webp;
    const std::string_view kind = v.substr(at, 4);
    const std::size_t size = le32(webp, at + 4);
    const std::size_t end = at + 8 + size + (size & 1);
    if (end > webp.size()) return webp;
    if (kind == "VP8L") {
      if (bitstream) return webp;
      bitstream.emplace(at, end);
    } else if (kind != "VP8X" && kind != "EXIF" && kind != "XMP ") {
      return webp;  // colour profile, alpha, animation: leave it as it is
    }
    at = end;
  }
  if (!bitstream) return webp;
  std::string out = "RIFF0000WEBP";
  out.append(webp, bitstream->first, bitstream->second - bitstream->first);
  const auto riff = static_cast<std::uint32_t>(out.size() - 8);
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(4 + i)] = static_cast<char>((riff >> (8 * i)) & 0xff);
  return out;
}

// Lossless WebP of an 8-bit RGB picture, encoded outside libvips' operation cache.
std::string encode_webp_lossless(const Picture& rgb) {
  ensure_vips_started();
  VipsImage* image = vips_image_new_from_memory(rgb.pixels.data(), rgb.pixels.size(), static_cast<int>(rgb.width),
                                                static_cast<int>(rgb.height), 3, VIPS_FORMAT_UCHAR);
  if (!image) throw std::runtime_error(vips_error_buffer());
  image->Type = VIPS_INTERPRETATION_sRGB;
  VipsOperation* op = vips_operation_new("webpsave_buffer");
  std::string error;
  std::string out;
  if (!op) {
    error = "no WebP encoder";
  } else if (vips_object_set(VIPS_OBJECT(op), "in", image, "lossless", TRUE, "effort", g_webp_effort.load(), "strip",
                             TRUE, nullptr) != 0 ||
             vips_object_build(VIPS_OBJECT(op)) != 0) {
    char* text = vips_error_buffer_copy();
    error = text && *text ? text : "WebP encoding failed";
    g_free(text);
    while (!error.empty() && error.back() == '\n') error.pop_back();
  } else {
    VipsBlob* blob = nullptr;
    g_object_get(op, "buffer", &blob, nullptr);
    if (blob) {
      std::size_t length = 0;
      const void* data = vips_blob_get(blob, &length);
      out.assign(static_cast<const char*>(data), length);
      vips_area_unref(VIPS_AREA(blob));
    } else {
      error = "WebP encoding produced nothing";
    }
  }
  if (op) {
    vips_object_unref_outputs(VIPS_OBJECT(op));
    g_object_unref(op);
  }
  g_object_unref(image);
  if (!error.empty()) throw std::runtime_error(error);
  return simple_lossless_container(std::move(out));
}

// The fitted, converted picture written to the target; the error text on failure.
std::optional<std::string> store_resampled(const Picture& resampled, const std::filesystem::path& target) {
  try {
    const Picture rgb = resampled.has_alpha() ? flatten_onto_white(resampled) : to_rgb8(resampled);
    write_thumbnail_file(target, encode_webp_lossless(rgb));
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
  const Picture resampled = area_resample(picture, w, h);
  return encode_webp_lossless(resampled.has_alpha() ? flatten_onto_white(resampled) : to_rgb8(resampled));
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
