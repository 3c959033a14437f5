#include "services/tasks/task_queue_control.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "db/sqlite.h"
#include "services/tasks/task_payload.h"
#include "services/tasks/task_types.h"

namespace tessara::services {

std::int64_t reset_queue(db::Connection& conn) { return conn.execute("DELETE FROM task_queue"); }

std::int64_t cancel_pending_tasks(db::Connection& conn, const std::optional<std::string>& task_type) {
  constexpr std::string_view kCancel =
      "UPDATE task_queue SET status = 'cancelled', error_message = 'Cancelled by user', "
      "completed_at = datetime('now') WHERE status = 'pending'";
  if (task_type) return conn.execute(fmt::format("{} AND task_type = ?1", kCancel), *task_type);
  return conn.execute(kCancel);
}

std::int64_t clear_duplicate_tasks(db::Connection& conn) {
  return conn.execute(
      "DELETE FROM task_queue WHERE status = ?1 AND id NOT IN "
      "(SELECT MIN(id) FROM task_queue WHERE status = ?1 GROUP BY task_type, payload)",
      kTaskPending);
}

std::int64_t clear_directory_tag_queue(db::Connection& conn, std::int64_t directory_id) {
  std::vector<std::int64_t> matching;
  {
    auto st = conn.prepare("SELECT id, payload FROM task_queue WHERE task_type = 'tag' AND status = 'pending'");
    for (;;) {
      try {
        if (!st.step()) break;
      } catch (const db::DbError&) {
        break;
      }
      try {
        const core::Json payload = parse_payload(st.get<std::optional<std::string>>(1));
        if (payload_id(payload, "directory_id") == directory_id) matching.push_back(st.get<std::int64_t>(0));
      } catch (const db::DbError&) {
        // A row that cannot be read is not one of this directory's.
      }
    }
  }
  std::int64_t cleared = 0;
  for (const std::int64_t id : matching) {
    // By id alone: a task claimed meanwhile goes too, and its worker then finds no row to close.
    conn.execute("DELETE FROM task_queue WHERE id = ?1", id);
    ++cleared;
  }
  return cleared;
}

std::int64_t clear_pending_queue(db::Connection& conn) {
  return conn.execute("DELETE FROM task_queue WHERE status = 'pending'");
}

std::int64_t retry_failed_tasks(db::Connection& conn) {
  return conn.execute(
      "UPDATE task_queue SET status = 'pending', attempts = 0, next_attempt_at = NULL, started_at = NULL, "
      "completed_at = NULL WHERE status = 'failed'");
}

std::int64_t clear_completed_tasks(db::Connection& conn, std::int64_t older_than_hours) {
  return conn.execute(
      "DELETE FROM task_queue WHERE status IN ('completed', 'failed', 'cancelled') "
      "AND completed_at < datetime('now', ?1)",
      fmt::format("-{} hours", older_than_hours));
}

void pause_queue(const TaskQueue& queue) {
  queue.paused->store(true);
  core::log::info(kTaskQueueLogTarget, "[TaskQueue] Paused");
}

void resume_queue(const TaskQueue& queue) {
  queue.paused->store(false);
  queue.task_wakeup->notify_all();
  core::log::info(kTaskQueueLogTarget, "[TaskQueue] Resumed");
}

}  // namespace tessara::services
