#pragma once
// Decoding user images through libvips for thumbnails: the loader is the one the file name's
// extension names (content is never sniffed, so a stray .png cannot reach the svg, pdf or magick
// loaders), pixels arrive as 8-bit rows of 1 to 4 channels, and a picture whose decoded RGBA8 buffer
// would pass 512 MiB is refused before any pixel is decoded. For a thumbnail, a JPEG is scaled down
// by its decoder while it decodes (a fraction of the work of a full decode).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "services/media/thumbnail_pixels.h"

namespace tessara::services {

// The decoded RGBA8 size above which a picture is refused.
inline constexpr std::uint64_t kMaxDecodedBytes = 512ull * 1024 * 1024;

// A picture could not be opened or decoded; what() is the decoder's own text.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The libvips loader for a lower-cased image extension ("pngload", "jpegload", ...); none for an
// extension no loader claims. BMP decodes only through the magick loader.
std::optional<std::string_view> image_loader_for_extension(std::string_view lower_ext);

// The factor a JPEG decoder scales down by while decoding a width x height picture for a thumbnail
// fitted into max_size: the largest of 2, 4 and 8 that leaves each decoded side at least twice the
// thumbnail's side (thumbnail_size), so every thumbnail pixel still averages 2 x 2 decoded pixels
// or more; 1 when none does or max_size is 0.
std::uint32_t jpeg_shrink_for_thumbnail(std::uint32_t width, std::uint32_t height, std::uint32_t max_size);

// Starts libvips once per process, with its operation cache off (nothing here is decoded twice),
// and logs the modules it could not load (load_vips_modules). The program calls it before it
// serves, so that a shortage of descriptors later cannot keep a module out.
void ensure_vips_started();

// An image opened for one top-to-bottom pass over its rows.
class ImageRows {
 public:
  // Throws DecodeError: unknown extension, unreadable or damaged header, too large. With the
  // thumbnail size the rows are for (`thumbnail_max`), a JPEG is decoded scaled down by
  // jpeg_shrink_for_thumbnail.
  static ImageRows open(const std::filesystem::path& path, std::uint32_t thumbnail_max = 0);
  // The same from an open descriptor (read from its start; its offset moves), decoded by the
  // loader `extension` names: the very file a caller examined, whatever its name names by now.
  // With `fail_on_error` any error the decoder reports fails the rows, not only a fatal one.
  static ImageRows open_descriptor(int fd, std::string_view extension, bool fail_on_error = false);

  ImageRows(ImageRows&&) noexcept;
  ImageRows& operator=(ImageRows&&) noexcept;
  ~ImageRows();

  // The size of the rows handed out: the picture's own size divided by shrink(), rounded down
  // (the decoder drops a partial block at the right and bottom edges).
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  int channels() const { return channels_; }
  // The picture's own size, and the factor its decoder scaled it down by: decoded pixel (x, y)
  // stands for the picture's pixels [x * shrink, (x + 1) * shrink) x [y * shrink, (y + 1) * shrink).
  std::uint32_t source_width() const { return source_width_; }
  std::uint32_t source_height() const { return source_height_; }
  std::uint32_t shrink() const { return shrink_; }
  // The EXIF orientation the file records (1 to 8; 1 when it records none). The rows are the
  // stored pixels: a caller that shows them applies it (apply_orientation).
  int orientation() const { return orientation_; }

  // Rows in non-decreasing order; a decoding failure throws DecodeError. Valid while this lives.
  RowReader reader();
  // Every row into one picture.
  Picture read_all();

 private:
  struct Impl;
  ImageRows(std::unique_ptr<Impl> impl, std::uint32_t source_width, std::uint32_t source_height, std::uint32_t shrink);
  // Takes over a loaded VipsImage.
  static ImageRows from_loaded(void* loaded, std::uint32_t w, std::uint32_t h, std::uint32_t shrink);
  std::unique_ptr<Impl> impl_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  int channels_ = 0;
  std::uint32_t source_width_ = 0;
  std::uint32_t source_height_ = 0;
  std::uint32_t shrink_ = 1;
  int orientation_ = 1;
};

// The whole picture of a file, decoded by its extension. Throws DecodeError.
Picture decode_image_file(const std::filesystem::path& path);
// The whole picture behind an open descriptor. Throws DecodeError.
Picture decode_image_descriptor(int fd, std::string_view extension);

}  // namespace tessara::services
