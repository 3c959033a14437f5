#pragma once
// Writing an adjusted picture back in its file's own format, with the metadata other programs
// read kept: the EXIF block and ICC profile of a JPEG, the text chunks of a PNG.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "services/media/thumbnail_pixels.h"

namespace tessara::services {

enum class AdjustableFormat { Jpeg, Png, WebP, Tiff, Bmp };

// jpg/jpeg, png, webp, tif/tiff, bmp (lower-case); none for any other extension.
std::optional<AdjustableFormat> adjustable_format(std::string_view lower_ext);

struct EncodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Encodes `picture` to `target` (any name: the saver is chosen by `format`), carrying the kept
// metadata of the source file open at `source_fd` (read from its start; its offset moves).
// Throws EncodeError with the encoder's text.
void save_adjusted_image(const Picture& picture, AdjustableFormat format, int source_fd,
                         const std::filesystem::path& target);

// `picture` as a lossless WebP at the encoder's `effort` (0 fastest to 6 smallest). Throws
// EncodeError with the encoder's text.
void save_lossless_webp(const Picture& picture, const std::filesystem::path& target, int effort);

}  // namespace tessara::services
