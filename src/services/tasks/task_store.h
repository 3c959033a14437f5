#pragma once
// The task_queue table of the primary library's library.db: claiming the next task and reading a
// row's state. (Returning interrupted tasks to the queue is part of the queue start,
// services/task_queue_start.h.) Every call checks out its own connection
// and is blocking: async callers run it through run_blocking. Failures are AppErrors
// ("Connection pool error: {}", "Database error: {}").
#include <cstdint>
#include <optional>
#include <string>

#include "db/pool.h"

namespace tessara::services {

struct ClaimedTask {
  std::int64_t id = 0;
  std::string task_type;
  std::optional<std::string> payload;  // the stored JSON text; null only in rows written elsewhere
  std::int64_t attempts = 0;           // failed runs before this one
};

// Claims the most urgent eligible pending task (priority first, then the earlier of its retry
// time and creation time, then creation time) and marks it "processing". Nothing when no task is
// eligible. Safe against other workers: a row another worker took first is passed over.
std::optional<ClaimedTask> claim_next_task(const db::DbPool& pool);

// The row's status; "Database error: Query returned no rows" when the row is gone.
std::string read_task_status(db::Connection& conn, std::int64_t task_id);
// The row's status, or nothing when the row is gone.
std::optional<std::string> find_task_status(const db::DbPool& pool, std::int64_t task_id);

}  // namespace tessara::services
