#pragma once
// The pixel side of thumbnails, on 8-bit buffers of our own so the results are exact and the same
// on every machine: the fit rule, the area-average resample and the flatten onto white.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace tessara::services {

// An 8-bit picture, rows top to bottom without padding. Channels: 1 grey, 2 grey + alpha,
// 3 RGB, 4 RGBA.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 3;
  std::vector<std::uint8_t> pixels;

  bool has_alpha() const { return channels == 2 || channels == 4; }
  std::size_t row_bytes() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(channels); }
  const std::uint8_t* row(std::uint32_t y) const { return pixels.data() + row_bytes() * y; }
};

// The size of a w x h picture fitted into a max x max box: both sides scaled by the smaller of
// max/w and max/h, rounded half away from zero, at least 1. Small pictures grow to touch the box.
std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t max_size);

// Hands out source rows in non-decreasing order (a row may be asked for again); it may throw,
// which ends the resample.
using RowReader = std::function<const std::uint8_t*(std::uint32_t y)>;

// Area average: every output pixel is the rounded mean of the source pixels whose centres fall
// inside its footprint; when the footprint holds no centre (enlargement), the pixel under the
// footprint's centre. Channels are averaged independently (alpha is not premultiplied).
//
// `width` x `height` is the picture's own size, which the footprints are laid on. A decoder that
// scaled the picture down by `shrink` while decoding hands out rows of width / shrink pixels,
// height / shrink of them (at least one each): each decoded pixel counts for the shrink x shrink
// block of the picture it stands for, the last column and row also for the few pixels past the
// last whole block. The output is the mean the full picture would give if every block were flat.
Picture area_resample(std::uint32_t width, std::uint32_t height, int channels, const RowReader& rows,
                      std::uint32_t new_width, std::uint32_t new_height, std::uint32_t shrink = 1);
Picture area_resample(const Picture& source, std::uint32_t new_width, std::uint32_t new_height);

// Onto white: alpha 0 gives white, 255 the colour, otherwise c * a + (1 - a) * 255 with
// a = A / 255 in single precision, clamped and truncated. Any picture is taken (no alpha counts
// as opaque); the result is 8-bit RGB of the same size.
Picture flatten_onto_white(const Picture& picture);

// 8-bit RGB of a picture without alpha (grey is spread over the three channels).
Picture to_rgb8(const Picture& picture);

// Whether an EXIF orientation (1 to 8) shows the picture turned a quarter: its shown width is
// its stored height (5 to 8).
bool orientation_swaps_sides(int orientation);

// The picture as a viewer that honours the EXIF orientation shows it: flipped, turned or both
// (2 to 8); 1 and values outside 1 to 8 leave it as it is.
Picture apply_orientation(const Picture& picture, int orientation);
// The same, reusing the picture's buffer when the orientation leaves it as it is.
Picture apply_orientation(Picture&& picture, int orientation);

}  // namespace tessara::services
