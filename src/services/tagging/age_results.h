#pragma once
// The age detector's result stored on the image row of the directory's database. A stored
// age_detection_data marks the image as processed, so age queueing passes it over from then on.
#include <cstdint>
#include <optional>
#include <string>

#include "db/library.h"

namespace tessara::services {

struct AgeDetectionResult {
  std::int64_t num_faces = 0;
  std::optional<std::int64_t> min_age;
  std::optional<std::int64_t> max_age;
  std::string detected_ages;       // "34,12", largest face first
  std::string age_detection_data;  // the whole answer as compact JSON text
};

// Blocking. One UPDATE outside any transaction; an unknown image id changes nothing and still
// succeeds. Logs "[TaskQueue] Age detection for image #{}: {} faces, ages {}". Throws AppError: the
// directory database's own failure, "Connection pool error: {}", "Database error: {}".
void write_age_detection_result(const db::LibraryContext& library, std::int64_t directory_id, std::int64_t image_id,
                                const AgeDetectionResult& result);

}  // namespace tessara::services
