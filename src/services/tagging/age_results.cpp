/*
 * Stores one detection result on the image's row in the database of its directory, then logs the
 * face count and ages.
 */
#include "services/tagging/age_results.h"

#include "core/log.h"
#include "services/tasks/task_types.h"

namespace tessara::services {

void write_age_detection_result(const db::LibraryContext& library, std::int64_t directory_id, std::int64_t image_id,
                                const AgeDetectionResult& result) {
  auto conn = db::directory_db_pool(library.directory_dbs, directory_id).get();
  // One statement sets all five columns, so a repeated detection replaces the earlier result
  // completely and the row never mixes values from two answers.
  conn->execute(
      "UPDATE images SET num_faces = ?1, min_detected_age = ?2, max_detected_age = ?3, detected_ages = ?4, "
      "age_detection_data = ?5 WHERE id = ?6",
      result.num_faces, result.min_age, result.max_age, result.detected_ages, result.age_detection_data, image_id);
  core::log::info(kTaskQueueLogTarget, "[TaskQueue] Age detection for image #{}: {} faces, ages {}", image_id,
                  result.num_faces, result.detected_ages);
}

}  // namespace tessara::services
