#pragma once
#include <optional>

#include "db/library.h"
#include "server/caller_visibility.h"
#include "services/tasks/task_queue_control.h"

namespace tessara::routes::library {

// Blocking. The folders of every library whose tasks the caller may see; nothing when it may see
// all. A mounted library whose flags cannot be read shows none of its tasks.
std::optional<services::TaskDirectories> visible_task_directories(const db::LibraryRegistry& registry,
                                                                  const server::CallerVisibility& seen);

}  // namespace tessara::routes::library
