#pragma once
// PNG files as the studio's image backend writes them: real pixels with the executed prompt graph
// and the editor workflow as text chunks "prompt" and "workflow" after the header, and PNG headers
// alone for the decode-limit cases. Header-only.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "services/metadata/png_fixture.h"
#include "support/image_fixtures.h"
#include "support/test_env.h"

namespace tessara::testing {

// The bytes of a w x h picture saved by libvips as `suffix` (".png", ".jpg", ".webp").
inline std::string picture_bytes(std::uint32_t w, std::uint32_t h, const std::string& suffix,
                                 std::array<std::uint8_t, 4> colour = {30, 90, 160, 255}, int channels = 3) {
  TempDir dir;
  const auto file = dir.path() / ("picture" + suffix);
  write_solid(file, w, h, colour, channels);
  return read_file(file);
}

// A real PNG with the two studio texts right after its header chunk.
inline std::string generated_png(std::uint32_t w, std::uint32_t h, const std::string& prompt,
                                 const std::string& workflow, std::array<std::uint8_t, 4> colour = {30, 90, 160, 255}) {
  std::string png = picture_bytes(w, h, ".png", colour);
  const std::size_t after_header = 8 + 25;  // signature, IHDR chunk
  return png.substr(0, after_header) + text_chunk("prompt", prompt) + text_chunk("workflow", workflow) +
         png.substr(after_header);
}

// A PNG whose header announces a picture of that size (colour type 6 is RGBA) and whose data is
// never reached by a decoder that honours the limits.
inline std::string png_header_only(std::uint32_t w, std::uint32_t h, char colour_type = 6) {
  return kPngSignature + png_chunk("IHDR", be32(w) + be32(h) + std::string(1, '\x08') + std::string(1, colour_type) +
                                               std::string(3, '\0')) +
         png_chunk("IDAT", std::string(16, '\0')) + iend_chunk();
}

// `png` grown to `total` bytes by an unknown ancillary chunk of zeros before its end chunk, handed
// to `send` in pieces of at most 1 MiB, so outputs of hundreds of MiB are never held whole.
inline void send_padded_png(const std::string& png, std::uint64_t total,
                            const std::function<void(std::string_view)>& send) {
  const std::uint64_t pad = total - png.size() - 12;
  send(std::string_view(png).substr(0, png.size() - 12));
  Crc32 crc;
  crc.update("bhPd");
  send(be32(static_cast<std::uint32_t>(pad)) + "bhPd");
  const std::string zeros(1 << 20, '\0');
  for (std::uint64_t left = pad; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    crc.update(std::string_view(zeros).substr(0, n));
    send(std::string_view(zeros).substr(0, n));
    left -= n;
  }
  send(be32(crc.value()));
  send(std::string_view(png).substr(png.size() - 12));
}

}  // namespace tessara::testing
