#pragma once
// Reading a watched directory's generation metadata again: one extract_metadata task per present
// file, run later by the task workers with the directory's settings of that moment.
#include <cstdint>

#include "core/json.h"
#include "db/library.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::services {

// Re-extraction runs after the scans and import completions waiting beside it.
inline constexpr std::int32_t kReextractMetadataPriority = 1;

// Blocking. Reads every present file row of the directory (image id, path) in one pass, then
// queues a task for each, the image id given for the duplicate rule, so a task still waiting from
// an earlier request is not queued twice. A row whose queueing fails is logged and left out.
// Answers {"directory_id","message","queued","total_images"}. Throws "Connection pool error: {}",
// NotFound "Directory not found", the directory database's open failure, "Database error: {}".
core::Json queue_metadata_reextraction(const db::LibraryHandle& library, const core::AppState& state,
                                       std::int64_t directory_id);

}  // namespace tessara::services
