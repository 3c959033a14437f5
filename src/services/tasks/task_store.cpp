#include "services/tasks/task_store.h"

#include "services/tasks/task_types.h"

namespace tessara::services {
namespace {

// The eligibility test is repeated in the claim's UPDATE, so a row whose state or retry time
// changed since the SELECT is not taken.
constexpr const char* kSelectNext =
    "SELECT id, task_type, payload, COALESCE(attempts, 0) FROM task_queue "
    "WHERE status = ?1 AND (next_attempt_at IS NULL OR next_attempt_at <= datetime('now')) "
    "ORDER BY priority DESC, COALESCE(next_attempt_at, created_at) ASC, created_at ASC LIMIT 1";

constexpr const char* kClaim =
    "UPDATE task_queue SET status = ?1, started_at = datetime('now') "
    "WHERE id = ?2 AND status = ?3 AND (next_attempt_at IS NULL OR next_attempt_at <= datetime('now'))";

}  // namespace

std::optional<ClaimedTask> claim_next_task(const db::DbPool& pool) {
  auto conn = pool.get();
  for (;;) {
    ClaimedTask task;
    {
      auto st = conn->prepare_cached(kSelectNext);
      st.bind_all(kTaskPending);
      if (!st.step()) return std::nullopt;
      task.id = st.get<std::int64_t>(0);
      task.task_type = st.get<std::string>(1);
      task.payload = st.get<std::optional<std::string>>(2);
      task.attempts = st.get<std::int64_t>(3);
    }
    if (conn->execute(kClaim, kTaskProcessing, task.id, kTaskPending) == 1) return task;
    // Another worker took the row between the two statements: look again.
  }
}

std::string read_task_status(db::Connection& conn, std::int64_t task_id) {
  return conn.query_one<std::string>("SELECT status FROM task_queue WHERE id = ?1", task_id);
}

std::optional<std::string> find_task_status(const db::DbPool& pool, std::int64_t task_id) {
  auto conn = pool.get();
  return conn->query_optional<std::string>("SELECT status FROM task_queue WHERE id = ?1", task_id);
}

}  // namespace tessara::services
