#pragma once
// Pictures for the thumbnail and import tests, written and read back through libvips.
#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <vips/vips.h>

#include "services/media/image_decode.h"
#include "services/media/thumbnail_pixels.h"
#include "support/test_env.h"

namespace tessara::testing {

// A picture of one colour; `colour` holds as many values as `channels`.
inline services::Picture solid_picture(std::uint32_t w, std::uint32_t h, int channels,
                                       std::array<std::uint8_t, 4> colour) {
  services::Picture p;
  p.width = w;
  p.height = h;
  p.channels = channels;
  p.pixels.resize(p.row_bytes() * h);
  for (std::size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = colour[i % static_cast<std::size_t>(channels)];
  return p;
}

// Saves through the libvips saver the file name's suffix selects (.png, .jpg, .webp, ...); an
// `orientation` other than 0 is recorded as the file's EXIF orientation.
inline void write_picture(const std::filesystem::path& path, const services::Picture& p, int orientation = 0) {
  services::ensure_vips_started();
  VipsImage* image = vips_image_new_from_memory(p.pixels.data(), p.pixels.size(), static_cast<int>(p.width),
                                                static_cast<int>(p.height), p.channels, VIPS_FORMAT_UCHAR);
  if (!image) throw std::runtime_error(vips_error_buffer());
  image->Type = p.channels <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  if (orientation != 0) vips_image_set_int(image, VIPS_META_ORIENTATION, orientation);
  const int rc = vips_image_write_to_file(image, path.c_str(), nullptr);
  g_object_unref(image);
  if (rc != 0) throw std::runtime_error(vips_error_buffer());
}

inline void write_solid(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h,
                        std::array<std::uint8_t, 4> colour = {200, 40, 40, 255}, int channels = 3) {
  write_picture(path, solid_picture(w, h, channels, colour));
}

// The WebP's chunk type: "VP8L" for lossless, "VP8 " for lossy.
inline std::string webp_kind(const std::filesystem::path& path) {
  const std::string bytes = read_file(path);
  if (bytes.size() < 16 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WEBP") != 0) return "not webp";
  return bytes.substr(12, 4);
}

// A blue RGB picture whose top-left quarter is red: which way up it is shown can be told apart.
inline services::Picture red_corner_picture(std::uint32_t w, std::uint32_t h) {
  services::Picture p = solid_picture(w, h, 3, {30, 40, 200, 255});
  for (std::uint32_t y = 0; y < h / 2; ++y)
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      std::uint8_t* px = p.pixels.data() + (static_cast<std::size_t>(y) * w + x) * 3;
      px[0] = 220, px[1] = 30, px[2] = 30;
    }
  return p;
}

// The file's picture the way a viewer that honours its EXIF orientation shows it.
inline services::Picture shown_picture(const std::filesystem::path& path) {
  services::ImageRows rows = services::ImageRows::open(path);
  const int orientation = rows.orientation();
  return services::apply_orientation(rows.read_all(), orientation);
}

// Whether the pixel at (x, y) of an RGB(A) picture is the red of red_corner_picture.
inline bool is_red_at(const services::Picture& p, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* px = p.pixels.data() + (static_cast<std::size_t>(y) * p.width + x) * p.channels;
  return px[0] > 150 && px[2] < 110;
}

// The first pixel of a decoded file, as RGB(A) values.
inline std::array<int, 4> first_pixel(const services::Picture& p) {
  std::array<int, 4> out{0, 0, 0, 255};
  for (int c = 0; c < p.channels && c < 4; ++c) out[static_cast<std::size_t>(c)] = p.pixels[static_cast<std::size_t>(c)];
  return out;
}

}  // namespace tessara::testing
