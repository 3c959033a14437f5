#pragma once
// The thumbnail the serving benchmarks store for every item: a 300 x 200 gradient, encoded the way
// thumbnails are stored.
#include <string>

#include "services/media/thumbnails.h"

namespace tessara::bench {

inline std::string sample_thumbnail() {
  services::Picture p;
  p.width = 300;
  p.height = 200;
  p.channels = 3;
  p.pixels.resize(p.row_bytes() * p.height);
  for (std::uint32_t y = 0; y < p.height; ++y)
    for (std::uint32_t x = 0; x < p.width; ++x) {
      auto* px = p.pixels.data() + p.row_bytes() * y + x * 3;
      px[0] = static_cast<std::uint8_t>(x * 255 / p.width);
      px[1] = static_cast<std::uint8_t>(y * 255 / p.height);
      px[2] = static_cast<std::uint8_t>((x * y) % 251);
    }
  return services::encode_thumbnail_webp(p, 300);
}

}  // namespace tessara::bench
