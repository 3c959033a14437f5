/*
 * Encodes adjusted pixels through libvips and carries over part of what the source holds besides
 * its pixels. The pixel buffer is wrapped, not copied; JPEG fields are attached to that image
 * before the encoder runs, while PNG text chunks are spliced into the finished file afterwards.
 * The source is reached through its descriptor, which is rewound before each read, so an earlier
 * read does not disturb a later one. Encoder failures surface as EncodeError with the text drained
 * from the libvips error buffer.
 */
#include "services/media/adjusted_image_save.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>
#include <vips/vips.h>

#include "platform/file_io.h"

#include "services/media/image_decode.h"

namespace tessara::services {
namespace {

struct Unref {
  void operator()(VipsImage* i) const {
    if (i) g_object_unref(i);
  }
};
using ImagePtr = std::unique_ptr<VipsImage, Unref>;

// Takes the text out of the libvips error buffer, which accumulates across calls: without the
// clear, a later failure would repeat this one's message. The text is copied before the buffer is
// emptied.
std::string vips_failure() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Names the header fields copied through libvips. PNG answers false here because its text travels
// as raw chunks in carry_png_text.
bool kept_field(AdjustableFormat format, const char* name) {
  if (format == AdjustableFormat::Jpeg) return std::strcmp(name, "exif-data") == 0 || std::strcmp(name, "icc-profile-data") == 0;
  return false;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The source's bytes through its descriptor, from the start.
std::string read_source(int fd) {
  // An I/O failure is rethrown as EncodeError, so callers of the save meet one exception type for
  // a source that cannot be read and a target that cannot be encoded.
  try {
    if (::lseek(fd, 0, SEEK_SET) != 0) throw platform::IoError(errno);
    return platform::read_up_to(fd, std::numeric_limits<std::size_t>::max());
  } catch (const platform::IoError& e) {
    throw EncodeError(e.what());
  }
}

// Reads four bytes as a big-endian number, as PNG stores lengths; at + 4 must not exceed the size.
// The cast through unsigned char keeps bytes of 0x80 and above from being sign-extended.
std::uint32_t adjusted_image_save_be32(const std::string& b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// The tEXt, zTXt and iTXt chunks of a PNG, whole (length, type, data, CRC), in file order.
std::string png_text_chunks(const std::string& png) {
  std::string out;
  std::size_t at = 8;
  // Starts after the 8-byte signature. A chunk takes 12 bytes besides its data (length, type,
  // CRC), so 5 data bytes occupy 17.
  while (png.size() >= 8 && at + 12 <= png.size()) {
    const std::size_t len = adjusted_image_save_be32(png, at);
    // A length running past the end stops the walk, keeping the chunks already gathered.
    // Subtracting from the size, which the loop condition keeps from going below zero, avoids
    // adding an untrusted length first.
    if (len > png.size() - at - 12) break;
    const std::string type = png.substr(at + 4, 4);
    if (type == "tEXt" || type == "zTXt" || type == "iTXt") out += png.substr(at, len + 12);
    if (type == "IEND") break;
    at += len + 12;
  }
  return out;
}

// The encoder does not carry text chunks over: they are copied byte for byte, right after the
// new file's header chunk, where readers find them before the pixels.
void carry_png_text(int source_fd, const std::filesystem::path& target) {
  const std::string chunks = png_text_chunks(read_source(source_fd));
  // With nothing to carry, the encoder's file is left untouched instead of being rewritten.
  if (chunks.empty()) return;
  std::string png = read_all(target);
  if (png.size() < 33 || png.compare(12, 4, "IHDR") != 0) throw EncodeError("unexpected PNG layout");
  // The header chunk holds 13 data bytes, so the insertion point is 8 + 12 + 13 = 33, the same 33
  // bytes the check above demands.
  png.insert(8 + 12 + adjusted_image_save_be32(png, 8), chunks);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  // Closing before the test flushes the buffered bytes, so a write that fails only then, as on a
  // full disk, is still reported.
  out.close();
  if (!out) throw EncodeError("failed to write PNG text chunks");
}

// The source's header only (no pixels are decoded), through the loader of its format.
ImagePtr open_header(AdjustableFormat format, int source_fd) {
  if (format != AdjustableFormat::Jpeg) return nullptr;
  if (::lseek(source_fd, 0, SEEK_SET) != 0) return nullptr;
  VipsSource* source = vips_source_new_from_descriptor(source_fd);
  if (!source) {
    // Errors are cleared here and below because a missing header is tolerated: left in the buffer,
    // they would appear in the message of a later encoder failure.
    vips_error_clear();
    return nullptr;
  }
  VipsImage* header = nullptr;
  const int rc = vips_jpegload_source(source, &header, nullptr);
  // The loaded image holds its own reference to the source, so dropping this one does not end it
  // early.
  g_object_unref(source);
  if (rc != 0) {
    vips_error_clear();
    return nullptr;
  }
  return ImagePtr(header);
}

// Must run before the encoder, which writes the fields found on `out` at that moment.
void copy_kept_metadata(AdjustableFormat format, int source, VipsImage* out) {
  ImagePtr header = open_header(format, source);
  if (!header) return;  // nothing readable to keep; the pixels were decoded elsewhere
  gchar** names = vips_image_get_fields(header.get());
  for (gchar** n = names; n && *n; ++n) {
    if (!kept_field(format, *n)) continue;
    GValue value{};
    if (vips_image_get(header.get(), *n, &value) == 0) {
      vips_image_set(out, *n, &value);
      // The value fetched is owned here and the image keeps its own copy, so it is released after
      // each field.
      g_value_unset(&value);
    }
  }
  g_strfreev(names);
}

}  // namespace

std::optional<AdjustableFormat> adjustable_format(std::string_view e) {
  if (e == "jpg" || e == "jpeg") return AdjustableFormat::Jpeg;
  if (e == "png") return AdjustableFormat::Png;
  if (e == "webp") return AdjustableFormat::WebP;
  if (e == "tif" || e == "tiff") return AdjustableFormat::Tiff;
  if (e == "bmp") return AdjustableFormat::Bmp;
  return std::nullopt;
}

namespace {

// The picture's pixels as a libvips image (no copy; valid while `picture` lives).
ImagePtr wrap_pixels(const Picture& picture) {
  // libvips must be running before its first call, and both savers come through here.
  ensure_vips_started();
  ImagePtr image(vips_image_new_from_memory(picture.pixels.data(), picture.pixels.size(),
                                            static_cast<int>(picture.width), static_cast<int>(picture.height),
                                            picture.channels, VIPS_FORMAT_UCHAR));
  if (!image) throw EncodeError(vips_failure());
  // One or two channels are grey, without or with alpha; three or four are colour. The encoder
  // reads the bands by this tag.
  image->Type = picture.channels <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  return image;
}

}  // namespace

// Copies no metadata, so the result holds just the pixels.
void save_lossless_webp(const Picture& picture, const std::filesystem::path& target, int effort) {
  ImagePtr image = wrap_pixels(picture);
  if (vips_webpsave(image.get(), target.c_str(), "lossless", TRUE, "effort", effort, nullptr) != 0)
    throw EncodeError(vips_failure());
}

void save_adjusted_image(const Picture& picture, AdjustableFormat format, int source_fd,
                         const std::filesystem::path& target) {
  ImagePtr image = wrap_pixels(picture);
  copy_kept_metadata(format, source_fd, image.get());
  // Stays a failure unless a case below runs its saver.
  int rc = -1;
  const char* path = target.c_str();
  switch (format) {
    case AdjustableFormat::Jpeg: rc = vips_jpegsave(image.get(), path, nullptr); break;
    case AdjustableFormat::Png: rc = vips_pngsave(image.get(), path, nullptr); break;
    case AdjustableFormat::WebP: rc = vips_webpsave(image.get(), path, "lossless", TRUE, nullptr); break;
    case AdjustableFormat::Tiff: rc = vips_tiffsave(image.get(), path, nullptr); break;
    // BMP goes through the ImageMagick saver, with the format named outright so that the target's
    // extension does not decide it.
    case AdjustableFormat::Bmp: rc = vips_magicksave(image.get(), path, "format", "BMP", nullptr); break;
  }
  if (rc != 0) throw EncodeError(vips_failure());
  // Has to follow the save, since it edits the file the encoder has just written.
  if (format == AdjustableFormat::Png) carry_png_text(source_fd, target);
}

}  // namespace tessara::services
