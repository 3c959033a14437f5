/*
 * Adds a row to task_queue unless an equal task is already waiting. enqueue_task_on resolves the
 * payload's library to a uuid, applies the folder rule and the image rule where they fit, and
 * inserts a copy of the payload that carries the uuid. Both rules let SQL narrow the rows and
 * decide on the parsed JSON. enqueue_task wraps this with a pooled connection and the wake-up of
 * the workers.
 */
#include "services/tasks/task_enqueue.h"

#include <fmt/format.h>

#include <string>

#include "core/log.h"
#include "db/library.h"
#include "core/app_state.h"
#include "services/tasks/task_payload.h"
#include "services/tasks/task_queue_control.h"
#include "services/tasks/task_types.h"

namespace tessara::services {
namespace {

bool is_folder_task(std::string_view task_type) {
  return task_type == kTaskScanDirectory || task_type == kTaskVerifyFiles ||
         task_type == kTaskCompleteDirectoryImports;
}

// Folder rule. The LIKE patterns (the id followed by ',' or '}', with or without a blank after the
// colon) pick the candidate rows cheaply; each candidate is then read as JSON, so only a top-level
// directory_id of the same library counts.
bool folder_task_waiting(db::Connection& conn, const db::LibraryRegistry& registry, std::string_view task_type,
                         std::int64_t directory_id, const std::string& library_uuid) {
  // For a completion both placeholders become pending, so a running one is not selected and a new
  // one can be queued behind it.
  const std::string_view second_status =
      task_type == kTaskCompleteDirectoryImports ? kTaskPending : kTaskProcessing;
  auto st = conn.prepare_cached(
      "SELECT payload FROM task_queue WHERE task_type = ?1 AND status IN (?2, ?3) "
      "AND (payload LIKE ?4 OR payload LIKE ?5 OR payload LIKE ?6 OR payload LIKE ?7)");
  // For id 7 the patterns accept "directory_id":7, and "directory_id": 7} but not 71, because the
  // delimiter must follow the digits directly. In the format string }} yields one brace. A match
  // inside a nested object also gets through here and is dropped by the test on the parsed row.
  st.bind_all(task_type, kTaskPending, second_status, fmt::format("%\"directory_id\":{},%", directory_id),
              fmt::format("%\"directory_id\": {},%", directory_id),
              fmt::format("%\"directory_id\":{}}}%", directory_id),
              fmt::format("%\"directory_id\": {}}}%", directory_id));
  while (st.step()) {
    auto row = parse_payload(st.get<std::optional<std::string>>(0));
    if (!row.is_object()) continue;
    if (payload_id(row, "directory_id") != directory_id) continue;
    if (payload_library_uuid(registry, row) == library_uuid) return true;
  }
  return false;
}

// Image rule. Candidates come from the index on the payload's image id; the exact test is made on
// the parsed payload (an image_id of 7.0 or "7" is not 7). Rows that are not JSON never match.
bool image_task_waiting(db::Connection& conn, const db::LibraryRegistry& registry, std::string_view task_type,
                        std::int64_t image_id, const core::Json& payload, const std::string& library_uuid) {
  const auto directory_id = payload_id(payload, "directory_id");
  static const std::string sql = fmt::format(
      "SELECT payload FROM task_queue WHERE task_type = ?1 AND {} = ?2 AND status IN (?3, ?4)", kTaskImageIdExpr);
  auto st = conn.prepare_cached(sql);
  st.bind_all(task_type, image_id, kTaskPending, kTaskProcessing);
  while (st.step()) {
    if (st.is_null(0)) continue;
    auto row = parse_payload(st.get<std::optional<std::string>>(0));
    if (!row.is_object()) continue;
    if (payload_id(row, "image_id") != image_id) continue;
    // Compares two optionals, so a row without a directory_id equals a payload without one but
    // never a payload that has one.
    if (payload_id(row, "directory_id") != directory_id) continue;
    if (payload_library_uuid(registry, row) == library_uuid) return true;
  }
  return false;
}

}  // namespace

std::optional<std::int64_t> enqueue_task_on(db::Connection& conn, const db::LibraryRegistry& registry,
                                            std::string_view task_type, const core::Json& payload,
                                            std::int32_t priority, std::optional<std::int64_t> image_id) {
  const std::string library_uuid = payload_library_uuid(registry, payload);

  if (is_folder_task(task_type) && payload.is_object()) {
    // A folder task without a directory_id, such as a verification with no folder given, skips the
    // folder rule and is not refused by it.
    if (auto directory_id = payload_id(payload, "directory_id")) {
      if (folder_task_waiting(conn, registry, task_type, *directory_id, library_uuid)) {
        core::log::debug(kTaskQueueLogTarget, "[TaskQueue] Skipping duplicate {} for directory #{}", task_type,
                         *directory_id);
        return std::nullopt;
      }
    }
  }
  if (image_id && image_task_waiting(conn, registry, task_type, *image_id, payload, library_uuid)) {
    return std::nullopt;
  }

  // The caller's payload stays unchanged. In the copy the uuid replaces whatever library_id held,
  // including null, so later comparisons see the same library; a payload that is not an object is
  // stored as it is.
  core::Json stored = payload;
  if (stored.is_object()) stored["library_id"] = library_uuid;
  conn.execute(
      "INSERT INTO task_queue (task_type, payload, status, priority, attempts, created_at) "
      "VALUES (?1, ?2, ?3, ?4, 0, datetime('now'))",
      task_type, core::dump_compact(stored), kTaskPending, static_cast<std::int64_t>(priority));
  // SQLite keeps this value per connection, so it has to be read on the connection that did the
  // insert, before another insert on it.
  return conn.last_insert_rowid();
}

std::optional<std::int64_t> enqueue_task(const core::AppState& state, std::string_view task_type,
                                         const core::Json& payload, std::int32_t priority,
                                         std::optional<std::int64_t> image_id) {
  const db::LibraryRegistry& registry = *state.libraries;
  auto conn = registry.primary()->pool.get();
  const auto id = enqueue_task_on(*conn, registry, task_type, payload, priority, image_id);
  // Comes after the insert so that a woken worker can find the row; a refused duplicate wakes
  // nobody.
  if (id) state.task_queue->task_wakeup->notify_all();
  return id;
}

}  // namespace tessara::services
