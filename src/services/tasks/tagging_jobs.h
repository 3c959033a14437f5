#pragma once
// On-demand counterparts of the tag and age guardians: they queue one task per selected image of
// the primary library and leave the work (and whether the add-on runs) to the task workers.
// Blocking; async callers run them through run_blocking.
#include <cstdint>
#include <optional>

#include "services/library/item_locator.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::services {

// Queues a "tag" task for every image without any tag, in `directory_id` or in every directory
// database. Throws NotFound "Directory not found" for a given directory without a database (none
// is created). Only the directories `visible` admits count; another given one is not found either.
std::int64_t queue_untagged_images(const core::AppState& state, std::optional<std::int64_t> directory_id,
                                   const DirectoryVisible& visible = {});

// Queues an "age_detect" task for every image of every directory database `visible` admits.
std::int64_t queue_age_detection(const core::AppState& state, const DirectoryVisible& visible = {});

// Both answer how many tasks they added: an image whose task of that type is already waiting is
// skipped, a directory whose database cannot be opened is passed over, and an enqueue that fails
// only leaves the count lower. A selection that cannot be prepared throws "Database error: {}";
// the tasks of earlier directories stay queued.

}  // namespace tessara::services
