#include "services/create/output_png.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include "core/app_error.h"
#include "services/media/image_decode.h"
#include "services/media/fitted_thumbnail.h"

namespace tessara::services {
namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::size_t kHeaderBytes = 8 + 8 + 13;  // signature, chunk length and type, IHDR data

std::uint32_t be32(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

ssize_t pread_full(int fd, char* out, std::size_t n, std::uint64_t at) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return r;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Whether the chunks after the signature lead, each within the file, to the end chunk. The
// decoder stops once it has the last row, so a file cut right after its pixel data decodes whole;
// a complete PNG closes with IEND. Bytes after it are left alone, as decoders do.
bool reaches_end_chunk(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw core::app_error_from_io(core::os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  constexpr std::uint64_t kMaxChunkData = 0x7fffffff;  // the format's own bound on a length
  std::uint64_t at = kSignature.size();
  while (at + 12 <= size) {
    char head[8];
    const ssize_t got = pread_full(fd, head, sizeof head, at);
    if (got < 0) throw core::app_error_from_io(core::os_error_text(errno));
    if (got != static_cast<ssize_t>(sizeof head)) return false;
    const std::string_view h(head, sizeof head);
    const std::uint64_t length = be32(h, 0);
    if (length > kMaxChunkData) return false;
    if (h.substr(4, 4) == "IEND") return length == 0;
    at += 12 + length;  // length, type, data, CRC
  }
  return false;
}

struct VipsUnref {
  void operator()(void* o) const { g_object_unref(o); }
};

// Pulls every row through the decoder in strips, on this thread. A threaded sink (vips_avg and
// the like) can lose a failing tile of a sequential load and report success for a cut-off file;
// a region prepared here returns the decoder's error every time.
bool decodes_whole(VipsImage* image) {
  constexpr int kStripRows = 64;
  std::unique_ptr<VipsRegion, VipsUnref> region(vips_region_new(image));
  if (!region) return false;
  for (int top = 0; top < image->Ysize; top += kStripRows) {
    VipsRect strip{0, top, image->Xsize, std::min(kStripRows, image->Ysize - top)};
    if (vips_region_prepare(region.get(), &strip) != 0) return false;
  }
  return true;
}

}  // namespace

bool has_png_signature(std::string_view first_bytes) { return first_bytes.substr(0, 8) == kSignature; }

std::optional<PngHeader> parse_png_header(std::string_view b) {
  if (b.size() < kHeaderBytes || !has_png_signature(b)) return std::nullopt;
  if (be32(b, 8) != 13 || b.substr(12, 4) != "IHDR") return std::nullopt;
  PngHeader h;
  h.width = be32(b, 16);
  h.height = be32(b, 20);
  const auto depth = static_cast<unsigned char>(b[24]);
  const auto colour = static_cast<unsigned char>(b[25]);
  if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return std::nullopt;
  h.bytes_per_sample = depth == 16 ? 2 : 1;
  switch (colour) {
    case 0: h.bands = 1; break;
    case 2: h.bands = 3; break;
    case 3: h.bands = 4; break;  // a palette with transparency decodes to RGBA
    case 4: h.bands = 2; break;
    case 6: h.bands = 4; break;
    default: return std::nullopt;
  }
  return h;
}

bool png_header_within_limits(const PngHeader& h) {
  if (h.width == 0 || h.height == 0 || h.width > kMaxGeneratedSide || h.height > kMaxGeneratedSide) return false;
  return std::uint64_t{h.width} * h.height * h.bands * h.bytes_per_sample <= kMaxGeneratedDecodeBytes;
}

std::optional<Picture> check_generated_png(int fd, std::uint32_t thumbnail_max) {
  std::string head(kHeaderBytes, '\0');
  ssize_t got;
  do {
    got = ::pread(fd, head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) throw core::app_error_from_io(core::os_error_text(errno));
  head.resize(static_cast<std::size_t>(got));
  if (!has_png_signature(head)) throw core::AppError::bad_request(kNotPngText);
  const std::optional<PngHeader> header = parse_png_header(head);
  if (!header || !png_header_within_limits(*header) || !reaches_end_chunk(fd))
    throw core::AppError::bad_request(kInvalidPngText);

  // The whole picture is decoded once, in one top-to-bottom pass, and any decoder error (a cut-off
  // file above all) refuses it. The source reads a duplicate of the descriptor from its start.
  ensure_vips_started();
  if (thumbnail_max > 0 && std::uint64_t{header->width} * header->height * 4 <= kMaxDecodedBytes) {
    // Within the thumbnailer's own bound the same pass fits the thumbnail, which the import then
    // stores rather than decoding the file a second time.
    try {
      ImageRows rows = ImageRows::open_descriptor(fd, "png", /*fail_on_error=*/true);
      if (rows.source_width() != header->width || rows.source_height() != header->height)
        throw DecodeError("the decoded size differs from the header");
      Picture fitted = fit_decoded_rows(rows, thumbnail_max);
      rows.reader()(header->height - 1);  // every row decoded, whatever the fit asked for
      return fitted;
    } catch (const DecodeError&) {
      vips_error_clear();
      throw core::AppError::bad_request(kInvalidPngText);
    }
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) throw core::app_error_from_io(core::os_error_text(errno));
  std::unique_ptr<VipsSource, VipsUnref> source(vips_source_new_from_descriptor(fd));
  VipsImage* raw = nullptr;
  const bool loaded = source && vips_pngload_source(source.get(), &raw, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                                    VIPS_FAIL_ON_ERROR, nullptr) == 0;
  std::unique_ptr<VipsImage, VipsUnref> image(raw);
  const bool decoded = loaded && static_cast<std::uint32_t>(image->Xsize) == header->width &&
                       static_cast<std::uint32_t>(image->Ysize) == header->height && decodes_whole(image.get());
  vips_error_clear();
  if (!decoded) throw core::AppError::bad_request(kInvalidPngText);
  return std::nullopt;
}

}  // namespace tessara::services
