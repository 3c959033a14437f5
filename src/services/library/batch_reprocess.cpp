/*
 * Queues one task per located item through run_batch, with a handler that builds the payload from
 * the item's directory database. The result of enqueue_task decides whether the entry counts.
 */
#include "services/library/batch_reprocess.h"

#include "core/app_error.h"
#include "core/app_state.h"
#include "services/library/item_locator.h"
#include "services/tasks/task_enqueue.h"

namespace tessara::services {

BatchOutcome queue_image_tasks(const core::AppState& state, const std::vector<BatchItemLocator>& items,
                               const std::vector<std::int64_t>& image_ids, std::string_view task_type,
                               const DirectoryVisible& visible) {
  const db::LibraryRegistry& registry = *state.libraries;
  auto handle = [&](std::int64_t image_id, const LocatedItem& item) {
    if (!item.directory_id) {
      // The workers act on directory databases only: an item kept in library.db cannot be queued.
      auto conn = item.library->pool.get();
      // Serves only to choose the error text below; the entry fails either way, and a failed
      // lookup reads as "Image not found".
      std::optional<std::int64_t> known;
      try {
        known = conn->query_optional<std::int64_t>("SELECT 1 FROM images WHERE id = ?1", image_id);
      } catch (const core::AppError&) {
      }
      throw core::AppError::not_found(known ? "Image is not in a watched directory" : "Image not found");
    }
    db::DbPool pool = open_directory_pool(*item.library, *item.directory_id);
    auto conn = pool.get();
    std::optional<std::string> path;
    try {
      path = conn->query_optional<std::string>(
          "SELECT original_path FROM image_files WHERE image_id = ?1 AND file_exists = 1 LIMIT 1", image_id);
    } catch (const core::AppError&) {
    }
    // A failed query leaves path empty too, so it ends in the same error as an image without a
    // present file.
    if (!path) throw core::AppError::not_found("No file path found for image");
    core::Json payload{{"directory_id", *item.directory_id}, {"image_id", image_id}, {"image_path", *path}};
    // Handles are compared, not ids: a payload without library_id stands for an item of the
    // primary library.
    if (item.library != registry.primary()) payload["library_id"] = item.library->uuid;
    return enqueue_task(state, task_type, payload, 0, image_id).has_value();
  };
  return run_batch(registry, items, image_ids, handle, visible);
}

}  // namespace tessara::services
