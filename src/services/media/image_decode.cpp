#include "services/media/image_decode.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/core.h>
#include <unistd.h>
#include <vips/vips.h>

#include "core/log.h"
#include "platform/file_io.h"
#include "services/media/jpeg_rows.h"
#include "services/media/media_kinds.h"
#include "services/media/vips_modules.h"
#include "services/metadata/text_decode.h"

namespace tessara::services {
namespace {

constexpr std::string_view kImageDecodeTarget = "tessara_lib::services::media::image_decode";

// Rows decoded per request: a strip this tall of a few-megapixel picture is well under a megabyte.
constexpr int kStripRows = 64;

struct GObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
using ImageDecodeImagePtr = std::unique_ptr<VipsImage, GObjectUnref>;
using RegionPtr = std::unique_ptr<VipsRegion, GObjectUnref>;

// The text libvips left for this failure, without its trailing newline.
std::string take_vips_error(std::string_view fallback) {
  char* copy = vips_error_buffer_copy();
  std::string text = copy ? copy : "";
  g_free(copy);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = std::string(fallback);
  return text;
}

// What a loader reads: a file by its name, or an open descriptor (the very file a caller examined,
// whatever its name names by now).
struct LoaderInput {
  const std::filesystem::path* path = nullptr;
  int fd = -1;
};

struct SourceUnref {
  void operator()(VipsSource* s) const {
    if (s) g_object_unref(s);
  }
};
using SourcePtr = std::unique_ptr<VipsSource, SourceUnref>;

// The whole file behind a descriptor, read from its start.
std::string read_descriptor(int fd) {
  try {
    if (::lseek(fd, 0, SEEK_SET) != 0) throw platform::IoError(errno);
    return platform::read_up_to(fd, std::numeric_limits<std::size_t>::max());
  } catch (const platform::IoError& e) {
    throw DecodeError(e.what());
  }
}

// Sets the loader's input. ImageMagick reads no descriptor, so a BMP comes as a buffer; its magic
// is checked first, since a buffer carries no name for ImageMagick to go by.
int set_input(VipsOperation* op, std::string_view loader, const LoaderInput& in) {
  if (in.path) return vips_object_set(VIPS_OBJECT(op), "filename", in.path->c_str(), nullptr);
  if (loader == "magickload_buffer") {
    std::string data = read_descriptor(in.fd);
    if (data.size() < 2 || data.compare(0, 2, "BM") != 0) throw DecodeError("The image format could not be determined");
    VipsBlob* blob = vips_blob_copy(data.data(), data.size());
    const int rc = vips_object_set(VIPS_OBJECT(op), "buffer", blob, nullptr);
    vips_area_unref(VIPS_AREA(blob));
    return rc;
  }
  // A source reads from the descriptor's current offset.
  if (::lseek(in.fd, 0, SEEK_SET) != 0) throw DecodeError(platform::IoError(errno).what());
  SourcePtr source(vips_source_new_from_descriptor(in.fd));  // a duplicate of the descriptor
  if (!source) throw DecodeError(take_vips_error("the image could not be opened"));
  return vips_object_set(VIPS_OBJECT(op), "source", source.get(), nullptr);
}

std::string loader_for_input(std::string_view loader, const LoaderInput& in) {
  if (in.path) return std::string(loader);
  return std::string(loader) + (loader == "magickload" ? "_buffer" : "_source");
}

// Runs a loader outside libvips' operation cache: thumbnails touch each file once, and a cached
// loader would keep the file open and its decoder state alive long after. Building the loader reads
// the header only; pixels are decoded when rows are asked for.
ImageDecodeImagePtr run_loader(std::string_view base_loader, const LoaderInput& in, std::uint32_t shrink = 1,
                               bool fail_on_error = false) {
  const std::string loader = loader_for_input(base_loader, in);
  VipsOperation* op = new_loader_operation(loader.c_str());
  if (!op) throw DecodeError(take_vips_error("no loader"));
  int rc = -1;
  try {
    rc = set_input(op, loader, in);
  } catch (...) {
    g_object_unref(op);
    throw;
  }
  if (rc != 0 || vips_object_set(VIPS_OBJECT(op), "access", VIPS_ACCESS_SEQUENTIAL, nullptr) != 0 ||
      (shrink > 1 && vips_object_set(VIPS_OBJECT(op), "shrink", static_cast<int>(shrink), nullptr) != 0) ||
      (fail_on_error && vips_object_set(VIPS_OBJECT(op), "fail_on", VIPS_FAIL_ON_ERROR, nullptr) != 0) ||
      vips_object_build(VIPS_OBJECT(op)) != 0) {
    vips_object_unref_outputs(VIPS_OBJECT(op));
    g_object_unref(op);
    throw DecodeError(take_vips_error("the image could not be opened"));
  }
  VipsImage* out = nullptr;
  g_object_get(op, "out", &out, nullptr);  // takes a reference of its own
  vips_object_unref_outputs(VIPS_OBJECT(op));
  g_object_unref(op);
  if (!out) throw DecodeError("the loader produced no image");
  return ImageDecodeImagePtr(out);
}

// A progressive JPEG's decoder holds the coefficients of the whole picture at full size, whatever
// it scales the output to.
bool is_progressive_jpeg(VipsImage* image) {
  int multiscan = 0;
  return vips_image_get_typeof(image, "jpeg-multiscan") != 0 &&
         vips_image_get_int(image, "jpeg-multiscan", &multiscan) == 0 && multiscan != 0;
}

// A JPEG whose decoded rows are 8-bit grey or RGB as they come from libjpeg: not CMYK or YCCK,
// which libvips inverts and converts.
bool is_plain_jpeg(VipsImage* image) {
  if (image->BandFmt != VIPS_FORMAT_UCHAR || image->Coding != VIPS_CODING_NONE) return false;
  return (image->Bands == 3 && image->Type == VIPS_INTERPRETATION_sRGB) ||
         (image->Bands == 1 && image->Type == VIPS_INTERPRETATION_B_W);
}

// One libvips step on an image; failures become DecodeError.
template <class F>
ImageDecodeImagePtr step(const ImageDecodeImagePtr& in, F&& f) {
  VipsImage* out = nullptr;
  if (f(in.get(), &out) != 0 || !out) throw DecodeError(take_vips_error("conversion failed"));
  return ImageDecodeImagePtr(out);
}

bool is_colour_space_to_convert(VipsInterpretation i) {
  switch (i) {
    case VIPS_INTERPRETATION_CMYK:
    case VIPS_INTERPRETATION_LAB:
    case VIPS_INTERPRETATION_LABQ:
    case VIPS_INTERPRETATION_LABS:
    case VIPS_INTERPRETATION_LCH:
    case VIPS_INTERPRETATION_CMC:
    case VIPS_INTERPRETATION_XYZ:
    case VIPS_INTERPRETATION_YXY:
    case VIPS_INTERPRETATION_HSV:
    case VIPS_INTERPRETATION_scRGB:
      return true;
    default:
      return false;
  }
}

// Any decoded image as 8-bit grey, grey + alpha, RGB or RGBA.
ImageDecodeImagePtr to_eight_bit(ImageDecodeImagePtr image) {
  if (image->Coding != VIPS_CODING_NONE)
    image = step(image, [](VipsImage* in, VipsImage** out) { return vips_image_decode(in, out); });
  const VipsInterpretation interp = vips_image_guess_interpretation(image.get());
  if (is_colour_space_to_convert(interp) && vips_colourspace_issupported(image.get())) {
    image = step(image, [](VipsImage* in, VipsImage** out) {
      return vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr);
    });
  }
  switch (image->BandFmt) {
    case VIPS_FORMAT_UCHAR:
      break;
    case VIPS_FORMAT_USHORT:
    case VIPS_FORMAT_SHORT:
      // 16-bit samples keep their high byte.
      image = step(image, [](VipsImage* in, VipsImage** out) { return vips_rshift_const1(in, out, 8, nullptr); });
      image = step(image, [](VipsImage* in, VipsImage** out) { return vips_cast_uchar(in, out, nullptr); });
      break;
    case VIPS_FORMAT_FLOAT:
    case VIPS_FORMAT_DOUBLE:
      // Floating samples run from 0 to 1.
      image = step(image, [](VipsImage* in, VipsImage** out) { return vips_linear1(in, out, 255.0, 0.0, nullptr); });
      image = step(image, [](VipsImage* in, VipsImage** out) { return vips_cast_uchar(in, out, nullptr); });
      break;
    default:
      image = step(image, [](VipsImage* in, VipsImage** out) { return vips_cast_uchar(in, out, nullptr); });
      break;
  }
  if (image->Bands > 4) {
    image = step(image, [](VipsImage* in, VipsImage** out) { return vips_extract_band(in, out, 0, "n", 4, nullptr); });
  }
  return image;
}

}  // namespace

std::optional<std::string_view> image_loader_for_extension(std::string_view ext) {
  if (ext == "png") return "pngload";
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif") return "jpegload";
  if (ext == "gif") return "gifload";
  if (ext == "webp") return "webpload";
  if (ext == "tif" || ext == "tiff") return "tiffload";
  if (ext == "bmp") return "magickload";
  return std::nullopt;
}

std::uint32_t jpeg_shrink_for_thumbnail(std::uint32_t width, std::uint32_t height, std::uint32_t max_size) {
  if (max_size == 0) return 1;
  const auto [thumb_w, thumb_h] = thumbnail_size(width, height, max_size);
  // libvips delivers whole blocks only: width / shrink pixels, rounded down.
  for (std::uint32_t shrink : {8u, 4u, 2u})
    if (width / shrink >= 2ull * thumb_w && height / shrink >= 2ull * thumb_h) return shrink;
  return 1;
}

void ensure_vips_started() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT(kVipsProgramName) != 0)
      core::log::error(kImageDecodeTarget, "[Decoders] Cannot start libvips: {}", take_vips_error("no reason given"));
    // Modules libvips could not load as it started are said here, and tried again when needed.
    load_vips_modules();
    // Every operation here touches a user file once. libvips' operation cache would keep up to a
    // hundred finished loaders alive, each with its open file and decoder buffers (over 100 MB
    // after a few dozen PNG headers), and never hit.
    vips_cache_set_max(0);
  });
}

// Rows come from libvips (image and region) or, for a thumbnail of a plain JPEG, from libjpeg.
struct ImageRows::Impl {
  ImageDecodeImagePtr image;
  RegionPtr region;
  int strip_top = 0;
  int strip_end = 0;  // rows [strip_top, strip_end) are ready in the region
  std::unique_ptr<JpegRows> jpeg;
};

ImageRows::ImageRows(std::unique_ptr<Impl> impl, std::uint32_t source_width, std::uint32_t source_height,
                     std::uint32_t shrink)
    : impl_(std::move(impl)), source_width_(source_width), source_height_(source_height), shrink_(shrink) {
  if (impl_->image) {
    width_ = static_cast<std::uint32_t>(impl_->image->Xsize);
    height_ = static_cast<std::uint32_t>(impl_->image->Ysize);
    channels_ = impl_->image->Bands;
  }
}
ImageRows::ImageRows(ImageRows&&) noexcept = default;
ImageRows& ImageRows::operator=(ImageRows&&) noexcept = default;
ImageRows::~ImageRows() = default;

namespace {

// The loader for a file's extension (letter case ignored). Throws DecodeError.
std::string_view loader_for(std::optional<std::string_view> ext) {
  std::optional<std::string_view> loader;
  if (ext) loader = image_loader_for_extension(ascii_lower(*ext));
  if (!loader) throw DecodeError("The image format could not be determined");
  return *loader;
}

void check_decoded_size(std::uint32_t w, std::uint32_t h, std::uint64_t held) {
  if ((w / held) * (h / held) * 4 > kMaxDecodedBytes)
    throw DecodeError(fmt::format("Memory limit exceeded: a {}x{} picture needs more than {} MiB to decode", w, h,
                                  kMaxDecodedBytes / (1024 * 1024)));
}

}  // namespace

ImageRows ImageRows::open(const std::filesystem::path& path, std::uint32_t thumbnail_max) {
  const std::string_view loader = loader_for(path_extension(std::string_view(path.native())));
  ensure_vips_started();
  const LoaderInput input{&path};
  ImageDecodeImagePtr image = run_loader(loader, input);
  const auto w = static_cast<std::uint32_t>(image->Xsize);
  const auto h = static_cast<std::uint32_t>(image->Ysize);
  const std::uint32_t shrink = loader == "jpegload" ? jpeg_shrink_for_thumbnail(w, h, thumbnail_max) : 1;
  // The bound is on what the decoder holds: the scaled rows, or all of a progressive picture.
  check_decoded_size(w, h, shrink > 1 && !is_progressive_jpeg(image.get()) ? shrink : 1);
  if (thumbnail_max > 0 && loader == "jpegload" && is_plain_jpeg(image.get())) {
    // libvips' loader runs the same libjpeg with the same settings; reading its rows here skips
    // the region buffers and the line cache it would fill and copy for every strip.
    const int orientation = vips_image_get_orientation(image.get());
    const int channels = image->Bands;
    image.reset();
    auto impl = std::make_unique<Impl>();
    impl->jpeg = std::make_unique<JpegRows>(path, shrink, channels);
    // Whole decoded pixels only, as libvips' loader gives them: a partial block at the right or
    // bottom edge is dropped.
    if (impl->jpeg->output_width() < std::max(1u, w / shrink) || impl->jpeg->output_height() < std::max(1u, h / shrink))
      throw DecodeError(fmt::format("the decoder scaled a {}x{} picture by 1/{} to {}x{}", w, h, shrink,
                                    impl->jpeg->output_width(), impl->jpeg->output_height()));
    ImageRows rows(std::move(impl), w, h, shrink);
    rows.width_ = shrink > 1 ? w / shrink : w;
    rows.height_ = shrink > 1 ? h / shrink : h;
    rows.channels_ = channels;
    rows.orientation_ = orientation;
    return rows;
  }
  if (shrink > 1) {
    image = run_loader(loader, input, shrink);
    // The resample maps decoded pixels back onto the picture's own grid by this rule; libjpeg
    // scales whole blocks and libvips drops the pixel of a partial one.
    if (static_cast<std::uint32_t>(image->Xsize) != w / shrink || static_cast<std::uint32_t>(image->Ysize) != h / shrink)
      throw DecodeError(fmt::format("the decoder scaled a {}x{} picture by 1/{} to {}x{}", w, h, shrink, image->Xsize,
                                    image->Ysize));
  }
  return from_loaded(image.release(), w, h, shrink);
}

ImageRows ImageRows::open_descriptor(int fd, std::string_view extension, bool fail_on_error) {
  const std::string_view loader = loader_for(extension);
  ensure_vips_started();
  ImageDecodeImagePtr image = run_loader(loader, LoaderInput{nullptr, fd}, 1, fail_on_error);
  const auto w = static_cast<std::uint32_t>(image->Xsize);
  const auto h = static_cast<std::uint32_t>(image->Ysize);
  check_decoded_size(w, h, 1);
  return from_loaded(image.release(), w, h, 1);
}

ImageRows ImageRows::from_loaded(void* loaded, std::uint32_t w, std::uint32_t h, std::uint32_t shrink) {
  ImageDecodeImagePtr image(static_cast<VipsImage*>(loaded));
  const int orientation = vips_image_get_orientation(image.get());
  auto impl = std::make_unique<Impl>();
  impl->image = to_eight_bit(std::move(image));
  impl->region.reset(vips_region_new(impl->image.get()));
  if (!impl->region) throw DecodeError(take_vips_error("no region"));
  ImageRows rows(std::move(impl), w, h, shrink);
  rows.orientation_ = orientation;
  return rows;
}

RowReader ImageRows::reader() {
  Impl* impl = impl_.get();
  if (impl->jpeg) {
    const std::uint32_t height = height_;
    return [impl, height](std::uint32_t y) -> const std::uint8_t* {
      if (y >= height) throw DecodeError("row past the end of the picture");
      return impl->jpeg->row(y);
    };
  }
  return [impl](std::uint32_t y) -> const std::uint8_t* {
    const int row = static_cast<int>(y);
    if (row < impl->strip_top || row >= impl->strip_end) {
      VipsRect rect{0, row, impl->image->Xsize, std::min(kStripRows, impl->image->Ysize - row)};
      if (vips_region_prepare(impl->region.get(), &rect) != 0) {
        impl->strip_top = impl->strip_end = 0;
        throw DecodeError(take_vips_error("the image could not be decoded"));
      }
      impl->strip_top = rect.top;
      impl->strip_end = rect.top + rect.height;
    }
    return reinterpret_cast<const std::uint8_t*>(VIPS_REGION_ADDR(impl->region.get(), 0, row));
  };
}

Picture ImageRows::read_all() {
  Picture p;
  p.width = width_;
  p.height = height_;
  p.channels = channels_;
  p.pixels.resize(p.row_bytes() * height_);
  RowReader rows = reader();
  for (std::uint32_t y = 0; y < height_; ++y) std::copy_n(rows(y), p.row_bytes(), p.pixels.data() + p.row_bytes() * y);
  return p;
}

Picture decode_image_file(const std::filesystem::path& path) { return ImageRows::open(path).read_all(); }

Picture decode_image_descriptor(int fd, std::string_view extension) {
  return ImageRows::open_descriptor(fd, extension).read_all();
}

}  // namespace tessara::services
