#pragma once
// A JPEG's rows straight from libjpeg, scaled down while decoding, for thumbnails: the same
// decoder and settings libvips' loader uses, so the same pixels, without libvips' region buffers
// and line cache in between. Only 8-bit grey and colour (YCbCr or RGB) pictures come this way;
// CMYK and YCCK ones go through libvips, which converts them.
#include <cstdint>
#include <filesystem>
#include <memory>

namespace tessara::services {

class JpegRows {
 public:
  // Opens `path` for rows scaled by 1/shrink (1, 2, 4 or 8). Throws DecodeError when the file
  // cannot be read or its header not decoded, or when it holds other than `channels` (1 or 3)
  // components after colour conversion.
  JpegRows(const std::filesystem::path& path, std::uint32_t shrink, int channels);
  JpegRows(const JpegRows&) = delete;
  JpegRows& operator=(const JpegRows&) = delete;
  ~JpegRows();

  // What the decoder delivers for the whole scaled picture, partial edge blocks included.
  std::uint32_t output_width() const;
  std::uint32_t output_height() const;

  // Row y (not before the last row asked for); valid until the next call. A decoding failure
  // throws DecodeError. A damaged picture's missing rows come as libjpeg fills them, warnings
  // ignored, as libvips' loader does by default.
  const std::uint8_t* row(std::uint32_t y);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessara::services
