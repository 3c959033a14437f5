#pragma once
// Brightness, contrast and gamma of a decoded picture, with a dither noise keyed by the position
// of each value so the same source and values always give the same bytes.
#include <cstdint>
#include <optional>

#include "core/app_error.h"
#include "services/media/thumbnail_pixels.h"

namespace tessara::services {

struct ImageAdjustmentRequest {
  std::int32_t brightness = 0;
  std::int32_t contrast = 0;
  std::int32_t gamma = 0;

  bool is_identity() const { return brightness == 0 && contrast == 0 && gamma == 0; }
};

// The first value out of range (brightness, then contrast, then gamma) as a bad-request error.
std::optional<core::AppError> validate_adjustment(const ImageAdjustmentRequest& request);

// The adjusted picture: 8-bit RGBA when the source has alpha, else 8-bit RGB, of the source's
// size. Rows are split over `threads` workers (0: one per core); the bytes do not depend on it.
Picture adjust_image_pixels(const Picture& source, const ImageAdjustmentRequest& request, unsigned threads = 0);

}  // namespace tessara::services
