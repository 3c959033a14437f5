#include "services/media/thumbnail_pixels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace tessara::services {
namespace {

constexpr double kMaxSide = std::numeric_limits<std::uint32_t>::max();

std::uint32_t rounded_at_least_one(double v) {
  double r = std::round(v);
  if (!(r >= 1.0)) return 1;  // also catches NaN
  if (r >= kMaxSide) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// The decoded pixels under each output index along one axis, with how many of the picture's own
// pixels each stands for there: output i takes `count[i]` decoded pixels from `first[i]` on, with
// the weights weights[at[i]] ... The weights of output i add up to the picture's pixels under it.
struct AxisMap {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::uint32_t> at;
  std::vector<std::uint32_t> weights;
  std::vector<std::uint32_t> total;
};

// `source` is the picture's own length and `shrink` the decoder's factor along it: the decoder
// delivers source / shrink pixels (at least one), pixel d standing for the picture's pixels
// [d * shrink, (d + 1) * shrink), and the last one also for the few past the last whole block.
AxisMap map_axis(std::uint32_t source, std::uint32_t target, std::uint32_t shrink) {
  AxisMap m;
  m.first.resize(target);
  m.count.resize(target);
  m.at.resize(target);
  m.total.resize(target);
  const auto s = static_cast<std::int64_t>(source);
  const auto t = static_cast<std::int64_t>(target);
  const auto k = static_cast<std::int64_t>(shrink);
  const std::int64_t decoded = std::max<std::int64_t>(1, s / k);
  // The picture's pixels [p0, p1) spread over the decoded pixels that stand for them.
  auto add = [&](std::int64_t i, std::int64_t p0, std::int64_t p1) {
    const std::int64_t d0 = std::min(p0 / k, decoded - 1);
    const std::int64_t d1 = std::min((p1 - 1) / k, decoded - 1);
    m.first[i] = static_cast<std::uint32_t>(d0);
    m.count[i] = static_cast<std::uint32_t>(d1 - d0 + 1);
    m.at[i] = static_cast<std::uint32_t>(m.weights.size());
    m.total[i] = static_cast<std::uint32_t>(p1 - p0);
    for (std::int64_t d = d0; d <= d1; ++d) {
      const std::int64_t end = d == decoded - 1 ? s : (d + 1) * k;
      m.weights.push_back(static_cast<std::uint32_t>(std::min(p1, end) - std::max(p0, d * k)));
    }
  };
  if (t <= s) {
    // Source pixel j belongs to output i when its centre j + 0.5 lies in [i*s/t, (i+1)*s/t):
    // the first such j is ceil((2*s*i - t) / (2*t)). Every footprint is at least one pixel wide,
    // so no range is empty.
    auto first_of = [&](std::int64_t i) -> std::int64_t {
      std::int64_t num = 2 * s * i - t;
      if (num <= 0) return 0;
      return (num + 2 * t - 1) / (2 * t);
    };
    m.weights.reserve(static_cast<std::size_t>(s / k + t + 1));
    for (std::int64_t i = 0; i < t; ++i) add(i, first_of(i), i + 1 < t ? first_of(i + 1) : s);
  } else {
    // Enlargement: the pixel under the footprint's centre, (2i + 1) * s / (2t).
    m.weights.reserve(static_cast<std::size_t>(t));
    for (std::int64_t i = 0; i < t; ++i) {
      const std::int64_t j = std::min<std::int64_t>(((2 * i + 1) * s) / (2 * t), s - 1);
      add(i, j, j + 1);
    }
  }
  return m;
}

// The flatten result for every (channel value, alpha) pair, computed once. The products are kept
// apart so no fused multiply-add changes the single-precision result.
const std::array<std::uint8_t, 256 * 256>& flatten_table() {
  static const auto table = [] {
    std::array<std::uint8_t, 256 * 256> t{};
    for (int alpha = 0; alpha < 256; ++alpha) {
      const float a = static_cast<float>(alpha) / 255.0f;
      for (int c = 0; c < 256; ++c) {
        std::uint8_t out;
        if (alpha == 0) {
          out = 255;
        } else if (alpha == 255) {
          out = static_cast<std::uint8_t>(c);
        } else {
          volatile float colour = static_cast<float>(c) * a;
          volatile float white = (1.0f - a) * 255.0f;
          float v = colour + white;
          v = std::clamp(v, 0.0f, 255.0f);
          out = static_cast<std::uint8_t>(v);  // truncation toward zero
        }
        t[static_cast<std::size_t>(alpha) * 256 + static_cast<std::size_t>(c)] = out;
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t max_size) {
  const double w = width;
  const double h = height;
  const double box = max_size;
  // fmin passes over a NaN ratio in favour of the other one.
  const double ratio = std::fmin(box / w, box / h);
  const double nw = std::round(w * ratio);
  const double nh = std::round(h * ratio);
  if (nw > kMaxSide) return {std::numeric_limits<std::uint32_t>::max(), rounded_at_least_one(h * kMaxSide / w)};
  if (nh > kMaxSide) return {rounded_at_least_one(w * kMaxSide / h), std::numeric_limits<std::uint32_t>::max()};
  return {rounded_at_least_one(nw), rounded_at_least_one(nh)};
}

Picture area_resample(std::uint32_t width, std::uint32_t height, int channels, const RowReader& rows,
                      std::uint32_t new_width, std::uint32_t new_height, std::uint32_t shrink) {
  if (channels < 1 || channels > 4) throw std::invalid_argument("unsupported channel count");
  if (shrink < 1) throw std::invalid_argument("shrink factor below 1");
  Picture out;
  out.width = new_width;
  out.height = new_height;
  out.channels = channels;
  out.pixels.assign(out.row_bytes() * new_height, 0);
  if (width == 0 || height == 0 || new_width == 0 || new_height == 0) return out;

  const AxisMap xs = map_axis(width, new_width, shrink);
  const AxisMap ys = map_axis(height, new_height, shrink);
  const std::uint32_t decoded_width = std::max(1u, width / shrink);
  const auto ch = static_cast<std::size_t>(channels);
  const std::size_t src_row = static_cast<std::size_t>(decoded_width) * ch;
  std::vector<std::uint32_t> column_sums(src_row);

  for (std::uint32_t oy = 0; oy < new_height; ++oy) {
    // Sum the rows of this output row's band column by column (a straight loop the compiler
    // vectorises), then the columns of each output pixel's box.
    std::fill(column_sums.begin(), column_sums.end(), 0u);
    const std::uint32_t* row_weight = ys.weights.data() + ys.at[oy];
    for (std::uint32_t r = 0; r < ys.count[oy]; ++r) {
      const std::uint8_t* src = rows(ys.first[oy] + r);
      std::uint32_t* acc = column_sums.data();
      const std::uint32_t w = row_weight[r];
      if (w == 1) {
        for (std::size_t k = 0; k < src_row; ++k) acc[k] += src[k];
      } else {
        for (std::size_t k = 0; k < src_row; ++k) acc[k] += w * src[k];
      }
    }
    const std::uint64_t rows_in_box = ys.total[oy];
    std::uint8_t* dst = out.pixels.data() + out.row_bytes() * oy;
    for (std::uint32_t ox = 0; ox < new_width; ++ox) {
      std::uint64_t sum[4] = {0, 0, 0, 0};
      const std::uint32_t* col = column_sums.data() + static_cast<std::size_t>(xs.first[ox]) * ch;
      const std::uint32_t* col_weight = xs.weights.data() + xs.at[ox];
      for (std::uint32_t x = 0; x < xs.count[ox]; ++x, col += ch)
        for (std::size_t c = 0; c < ch; ++c) sum[c] += static_cast<std::uint64_t>(col_weight[x]) * col[c];
      const std::uint64_t count = rows_in_box * xs.total[ox];
      for (std::size_t c = 0; c < ch; ++c) dst[c] = static_cast<std::uint8_t>((sum[c] + count / 2) / count);
      dst += ch;
    }
  }
  return out;
}

Picture area_resample(const Picture& source, std::uint32_t new_width, std::uint32_t new_height) {
  if (source.pixels.size() < source.row_bytes() * source.height)
    throw std::invalid_argument("picture buffer is smaller than its size");
  RowReader rows = [&source](std::uint32_t y) { return source.row(y); };
  return area_resample(source.width, source.height, source.channels, rows, new_width, new_height);
}

Picture flatten_onto_white(const Picture& picture) {
  Picture out;
  out.width = picture.width;
  out.height = picture.height;
  out.channels = 3;
  const std::size_t n = static_cast<std::size_t>(picture.width) * picture.height;
  out.pixels.assign(n * 3, 255);
  const auto& table = flatten_table();
  const std::uint8_t* src = picture.pixels.data();
  std::uint8_t* dst = out.pixels.data();
  switch (picture.channels) {
    case 4:
      for (std::size_t i = 0; i < n; ++i, src += 4, dst += 3) {
        const std::uint8_t* t = table.data() + static_cast<std::size_t>(src[3]) * 256;
        dst[0] = t[src[0]];
        dst[1] = t[src[1]];
        dst[2] = t[src[2]];
      }
      break;
    case 2:
      for (std::size_t i = 0; i < n; ++i, src += 2, dst += 3) {
        const std::uint8_t v = table[static_cast<std::size_t>(src[1]) * 256 + src[0]];
        dst[0] = dst[1] = dst[2] = v;
      }
      break;
    default:
      return to_rgb8(picture);
  }
  return out;
}

Picture to_rgb8(const Picture& picture) {
  Picture out;
  out.width = picture.width;
  out.height = picture.height;
  out.channels = 3;
  const std::size_t n = static_cast<std::size_t>(picture.width) * picture.height;
  const auto ch = static_cast<std::size_t>(picture.channels);
  if (ch == 3) {
    out.pixels.assign(picture.pixels.begin(), picture.pixels.begin() + static_cast<std::ptrdiff_t>(n * 3));
    return out;
  }
  out.pixels.resize(n * 3);
  const std::uint8_t* src = picture.pixels.data();
  std::uint8_t* dst = out.pixels.data();
  for (std::size_t i = 0; i < n; ++i, src += ch, dst += 3) {
    if (ch <= 2) {
      dst[0] = dst[1] = dst[2] = src[0];
    } else {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
    }
  }
  return out;
}

Picture apply_orientation(Picture&& picture, int orientation) {
  if (orientation < 2 || orientation > 8) return std::move(picture);
  return apply_orientation(static_cast<const Picture&>(picture), orientation);
}

bool orientation_swaps_sides(int orientation) { return orientation >= 5 && orientation <= 8; }

Picture apply_orientation(const Picture& picture, int orientation) {
  if (orientation < 2 || orientation > 8) return picture;
  const std::uint32_t w = picture.width;
  const std::uint32_t h = picture.height;
  Picture out;
  out.channels = picture.channels;
  out.width = orientation_swaps_sides(orientation) ? h : w;
  out.height = orientation_swaps_sides(orientation) ? w : h;
  out.pixels.resize(out.row_bytes() * out.height);
  const auto ch = static_cast<std::size_t>(picture.channels);
  // For each shown pixel (x, y), the stored pixel it comes from.
  auto source_of = [&](std::uint32_t x, std::uint32_t y) -> std::pair<std::uint32_t, std::uint32_t> {
    switch (orientation) {
      case 2: return {w - 1 - x, y};          // mirrored left to right
      case 3: return {w - 1 - x, h - 1 - y};  // turned half
      case 4: return {x, h - 1 - y};          // mirrored top to bottom
      case 5: return {y, x};                  // transposed
      case 6: return {y, h - 1 - x};          // turned a quarter clockwise
      case 7: return {w - 1 - y, h - 1 - x};  // transversed
      default: return {w - 1 - y, x};         // 8: turned a quarter anticlockwise
    }
  };
  std::uint8_t* dst = out.pixels.data();
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x, dst += ch) {
      const auto [sx, sy] = source_of(x, y);
      std::copy_n(picture.row(sy) + static_cast<std::size_t>(sx) * ch, ch, dst);
    }
  }
  return out;
}

}  // namespace tessara::services
