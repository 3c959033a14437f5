#pragma once
// The check a studio output passes before it joins the library: a PNG whose header promises a
// picture within the decode limits, whose chunks lead to its end chunk, and whose every pixel then
// decodes without an error.
#include <cstdint>
#include <optional>
#include <string_view>

#include "services/media/thumbnail_pixels.h"

namespace tessara::services {

inline constexpr std::uint32_t kMaxGeneratedSide = 16'384;
inline constexpr std::uint64_t kMaxGeneratedDecodeBytes = 536'870'912;

inline constexpr const char* kNotPngText = "Only generated PNG images can be imported";
inline constexpr const char* kInvalidPngText = "Generation output is not a valid supported PNG";

struct PngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bands = 0;             // as the decoder delivers them (a palette counts as four)
  std::uint32_t bytes_per_sample = 0;  // 2 for 16-bit samples, else 1
};

// Whether the bytes start with the PNG signature.
bool has_png_signature(std::string_view first_bytes);
// The header chunk that must follow the signature; none when it is missing or malformed.
std::optional<PngHeader> parse_png_header(std::string_view first_bytes);
// Whether a picture of that header stays within the side and decode limits.
bool png_header_within_limits(const PngHeader& h);

// Checks the file behind `fd` from its start: AppError 400 kNotPngText without the signature,
// kInvalidPngText for a header out of limits or a missing end chunk (both before any pixel is
// decoded) or any decoding error
// (libvips' PNG loader, named explicitly). Blocking. With `thumbnail_max` the decoding pass also
// gives the picture fitted into that box, as the thumbnailer would make it; none for a picture
// beyond the thumbnailer's decode bound or without `thumbnail_max`.
std::optional<Picture> check_generated_png(int fd, std::uint32_t thumbnail_max = 0);

}  // namespace tessara::services
