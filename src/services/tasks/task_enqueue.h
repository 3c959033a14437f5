#pragma once
// Adding a task to the queue, refusing one that repeats a task already waiting.
//  - Folder tasks (scan_directory, verify_files, complete_directory_imports) with an integer
//    directory_id: refused while a task of the same type for the same folder of the same library
//    is pending, or running (except complete_directory_imports, whose running task does not block).
//  - With an image id: refused while a pending or running task of the same type has the same
//    image_id, directory_id (both absent counts as equal) and library.
// Libraries are compared by uuid: an absent library_id, "primary" and the primary's uuid are one
// library. The stored payload carries the uuid in place of "primary" or an absent id.
// Blocking: async callers run it through run_blocking.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.h"

namespace tessara::core {
struct AppState;
}
namespace tessara::db {
class Connection;
class LibraryRegistry;
}

namespace tessara::services {

// The new task id, or nothing when the task repeats a waiting one. Wakes the idle workers after
// an insert. Throws AppError ("Connection pool error: {}", "Database error: {}").
std::optional<std::int64_t> enqueue_task(const core::AppState& state, std::string_view task_type,
                                         const core::Json& payload, std::int32_t priority,
                                         std::optional<std::int64_t> image_id);

// The same on a connection of the primary library.db that the caller holds, so that many tasks can
// be added in one transaction of the caller's. Wakes nobody: the caller wakes the workers once its
// rows are committed.
std::optional<std::int64_t> enqueue_task_on(db::Connection& conn, const db::LibraryRegistry& registry,
                                            std::string_view task_type, const core::Json& payload,
                                            std::int32_t priority, std::optional<std::int64_t> image_id);

// The SQL expression by which the image duplicate rule finds candidate rows; the index on it
// (idx_task_queue_image_id) must use the same text for SQLite to use it.
inline constexpr std::string_view kTaskImageIdExpr =
    "(CASE WHEN json_valid(payload) THEN json_extract(payload, '$.image_id') END)";

}  // namespace tessara::services
