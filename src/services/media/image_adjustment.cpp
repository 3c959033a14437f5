#include "services/media/image_adjustment.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/siphash.h"

// Built with -ffp-contract=off (see CMakeLists.txt): the bytes must not depend on whether the
// compiler fuses a multiply and an add.

namespace tessara::services {
namespace {

constexpr std::size_t kNoiseSteps = 1000;

// Every value before the noise is a function of its source byte alone, so the brightness,
// contrast and gamma steps are evaluated once per byte value, with the very float operations a
// pass over all values would use.
std::array<float, 256> tone_table(const ImageAdjustmentRequest& r) {
  std::array<float, 256> table{};
  const float factor = std::max(0.0f, static_cast<float>(r.brightness) / 100.0f + 1.0f);
  const float slope = (static_cast<float>(r.contrast) + 100.0f) / 100.0f;
  const float exponent = std::pow(3.0f, static_cast<float>(-r.gamma) / 100.0f);
  for (int b = 0; b < 256; ++b) {
    float v = static_cast<float>(b);
    if (r.brightness != 0) v = v * factor;
    if (r.contrast != 0) v = (v - 127.0f) * slope + 127.0f;
    if (r.gamma != 0) v = std::pow(std::min(255.0f, std::max(0.0f, v)) / 255.0f, exponent) * 255.0f;
    table[b] = v;
  }
  return table;
}

std::array<float, kNoiseSteps> noise_table(const ImageAdjustmentRequest& r) {
  const float amplitude =
      r.gamma != 0 ? (static_cast<float>(std::abs(r.gamma)) / 100.0f) * 0.5f + 0.5f : 0.5f;
  std::array<float, kNoiseSteps> table{};
  for (std::size_t i = 0; i < kNoiseSteps; ++i) table[i] = (static_cast<float>(i) / 500.0f - 1.0f) * amplitude;
  return table;
}

struct Tables {
  std::array<float, 256> tone;
  std::array<float, kNoiseSteps> noise;
};

inline std::uint8_t adjusted_value(const Tables& t, std::uint8_t byte, std::uint16_t noise_step) {
  const float v = t.tone[byte] + t.noise[noise_step];
  return static_cast<std::uint8_t>(std::min(255.0f, std::max(0.0f, v)));
}

// The noise steps of `count` consecutive positions: a tight loop of independent hashes, which the
// processor overlaps far better than one hash between table look-ups.
void noise_steps(std::uint64_t first, std::size_t count, std::uint16_t* out) {
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<std::uint16_t>(core::siphash13_u64(0, 0, first + i) % kNoiseSteps);
}

void adjust_rows(const Picture& src, Picture& out, const Tables& t, std::uint32_t y0, std::uint32_t y1) {
  const int sc = src.channels;
  const int oc = out.channels;
  const std::size_t values = static_cast<std::size_t>(src.width) * 3;
  std::vector<std::uint16_t> steps(values);
  std::uint8_t rgba[4];
  for (std::uint32_t y = y0; y < y1; ++y) {
    const std::uint8_t* in = src.row(y);
    std::uint8_t* o = out.pixels.data() + out.row_bytes() * y;
    noise_steps(static_cast<std::uint64_t>(y) * values, values, steps.data());
    const std::uint16_t* n = steps.data();
    for (std::uint32_t x = 0; x < src.width; ++x, in += sc, o += oc, n += 3) {
      switch (sc) {
        case 1: rgba[0] = rgba[1] = rgba[2] = in[0]; rgba[3] = 255; break;
        case 2: rgba[0] = rgba[1] = rgba[2] = in[0]; rgba[3] = in[1]; break;
        case 3: rgba[0] = in[0]; rgba[1] = in[1]; rgba[2] = in[2]; rgba[3] = 255; break;
        default: rgba[0] = in[0]; rgba[1] = in[1]; rgba[2] = in[2]; rgba[3] = in[3]; break;
      }
      o[0] = adjusted_value(t, rgba[0], n[0]);
      o[1] = adjusted_value(t, rgba[1], n[1]);
      o[2] = adjusted_value(t, rgba[2], n[2]);
      if (oc == 4) o[3] = rgba[3];
    }
  }
}

}  // namespace

std::optional<core::AppError> validate_adjustment(const ImageAdjustmentRequest& request) {
  if (request.brightness < -200 || request.brightness > 200)
    return core::AppError::bad_request("Brightness must be between -200 and +200");
  if (request.contrast < -100 || request.contrast > 100)
    return core::AppError::bad_request("Contrast must be between -100 and +100");
  if (request.gamma < -100 || request.gamma > 100)
    return core::AppError::bad_request("Gamma must be between -100 and +100");
  return std::nullopt;
}

Picture adjust_image_pixels(const Picture& source, const ImageAdjustmentRequest& request, unsigned threads) {
  Picture out;
  out.width = source.width;
  out.height = source.height;
  out.channels = source.has_alpha() ? 4 : 3;
  out.pixels.resize(out.row_bytes() * out.height);
  if (out.pixels.empty()) return out;

  const Tables tables{tone_table(request), noise_table(request)};
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = std::min<unsigned>(threads, source.height);
  if (threads <= 1) {
    adjust_rows(source, out, tables, 0, source.height);
    return out;
  }
  {
    std::vector<std::jthread> workers;  // joined at the end of this block
    workers.reserve(threads);
    const std::uint32_t per = source.height / threads;
    const std::uint32_t extra = source.height % threads;
    std::uint32_t y = 0;
    for (unsigned k = 0; k < threads; ++k) {
      const std::uint32_t rows = per + (k < extra ? 1 : 0);
      workers.emplace_back([&, y, rows] { adjust_rows(source, out, tables, y, y + rows); });
      y += rows;
    }
  }
  return out;
}

}  // namespace tessara::services
