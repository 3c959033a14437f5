#pragma once
// Queueing background work (tagging, age detection, metadata extraction) for chosen items. Blocking.
#include <cstdint>
#include <string_view>
#include <vector>

#include "services/library/batch_items.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::services {

// One task per entry with {"directory_id", "image_id", "image_path"} (and "library_id", the uuid,
// for an item of a mounted library), priority 0, the image id as duplicate key. `counted` is the
// number of tasks added; an entry whose task is already waiting counts nothing and reports nothing.
// Per entry: NotFound "No file path found for image" (no row with file_exists 1), "Image is not in
// a watched directory" (rows only in library.db), "Image not found".
BatchOutcome queue_image_tasks(const core::AppState& state, const std::vector<BatchItemLocator>& items,
                               const std::vector<std::int64_t>& image_ids, std::string_view task_type,
                               const DirectoryVisible& visible = {});

}  // namespace tessara::services
