#pragma once
// Thumbnails from pictures a caller is decoding anyway: one decode serves its own check and the
// thumbnail. Blocking.
#include <cstdint>
#include <filesystem>

#include "services/media/image_decode.h"
#include "services/media/thumbnail_pixels.h"

namespace tessara::services {

// The picture behind `image` fitted into the max_size box as decode_fitted_picture fits a file's
// (its rows are read here).
Picture fit_decoded_rows(ImageRows& image, std::uint32_t max_size);

// Stores a fitted picture (decode_fitted_picture's or fit_decoded_rows') at `target` as
// generate_image_thumbnail stores the one it decodes. Logs "Failed to save thumbnail: {}" and
// gives false when it cannot be written.
bool save_fitted_thumbnail(const Picture& fitted, const std::filesystem::path& target);

}  // namespace tessara::services
