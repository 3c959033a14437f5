#pragma once
// Reading the task queue for administration (a filtered page in run order, a summary) and
// withdrawing one task. All functions are blocking and work on a connection of library.db.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "db/sqlite.h"
#include "services/tasks/task_queue_control.h"

namespace tessara::services {

inline constexpr std::int64_t kTaskListDefaultLimit = 50;
inline constexpr std::int64_t kTaskListMaxLimit = 200;

// The list's order: run state, then priority and age. idx_task_queue_list_order indexes exactly
// these expressions, which lets SQLite walk it and stop after one page.
inline constexpr std::string_view kTaskListOrder =
    "CASE status WHEN 'processing' THEN 0 WHEN 'pending' THEN 1 WHEN 'failed' THEN 2 WHEN 'cancelled' THEN 3 "
    "WHEN 'completed' THEN 4 ELSE 5 END, priority DESC, created_at DESC";

struct TaskListFilter {
  std::optional<std::string> status;
  std::optional<std::string> task_type;
  // Absent: 50; above 200: 200; anything else as given (a negative one means no bound).
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  // Absent: every task.
  std::optional<TaskDirectories> directories = std::nullopt;
};

// {"tasks": [...], "total": n}: running first, then pending, failed, cancelled, completed; higher
// priority and newer rows first within a status. A payload that is not JSON is listed as {}; a row
// that cannot be read is left out of the page but counted in the total. Tasks outside
// `filter.directories` are neither listed nor counted.
core::Json list_tasks(db::Connection& conn, const TaskListFilter& filter);

// {"by_status", "pending_by_type", "recent_failures"}, of the tasks `directories` admits when given.
core::Json queue_status(db::Connection& conn, const std::optional<TaskDirectories>& directories = std::nullopt);

// Marks the task cancelled (and trips the token of a running one). Throws not found "Task {} not
// found" (also for a task outside `directories`, when given) and bad request "Task {} is already
// {}" for a completed or cancelled task. Answers {"cancelled": true, "previous_status", "task_id"}.
core::Json cancel_task(db::Connection& conn, const TaskCancelTokens& tokens, std::int64_t task_id,
                       const std::optional<TaskDirectories>& directories = std::nullopt);

}  // namespace tessara::services
