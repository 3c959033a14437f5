/*
 * Builds JSON answers from the task_queue table and withdraws single tasks. The listing and the
 * summary put their conditions into the SQL text, get a bound statement from prepare_admitted and
 * feed its rows through each_row, so one unreadable row drops out without losing the rest.
 * Cancelling reads the status first, then updates the row and only then trips the token of a
 * running task. Filter texts travel as numbered parameters, so the vector of values and the
 * numbers in the SQL have to grow together.
 */
#include "services/tasks/task_overview.h"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/app_error.h"

namespace tessara::services {
namespace {

// SQL NULL becomes JSON null, while an empty text stays an empty string. The text is copied
// because SQLite's column memory lasts only until the statement moves on.
core::Json text_or_null(const db::Statement& st, int col) {
  if (st.is_null(col)) return nullptr;
  return std::string(st.text_view(col));
}

// The task record of one list row; throws when the row cannot be read.
core::Json task_record(const db::Statement& st) {
  // The column numbers follow the SELECT in list_tasks; a column added or moved there must be
  // changed here too.
  core::Json t = core::Json::object();
  t["id"] = st.get<std::int64_t>(0);
  t["task_type"] = st.get<std::string>(1);
  const std::string payload = st.get<std::string>(2);
  // With exceptions turned off, malformed text comes back as a discarded value instead of
  // throwing, so a broken payload costs only the payload and not the whole row. Valid JSON that is
  // not an object, such as 5, is passed on as it is.
  core::Json parsed = core::Json::parse(payload, nullptr, false);
  t["payload"] = parsed.is_discarded() ? core::Json::object() : std::move(parsed);
  t["status"] = st.get<std::string>(3);
  t["priority"] = st.get<std::int64_t>(4);
  t["attempts"] = st.get<std::int64_t>(5);
  t["error_message"] = text_or_null(st, 6);
  t["next_attempt_at"] = text_or_null(st, 7);
  t["created_at"] = text_or_null(st, 8);
  t["started_at"] = text_or_null(st, 9);
  t["completed_at"] = text_or_null(st, 10);
  return t;
}

// Steps through the rows, handing each to `fn`; a failure while stepping ends the listing there
// and a row that `fn` cannot read is skipped.
template <class Fn>
void each_row(db::Statement& st, Fn&& fn) {
  // The two try blocks have different outcomes: after a failed step the cursor cannot be relied on
  // to advance, so the loop ends, whereas a failed read concerns one row and the next step goes
  // on. Callers therefore get a shorter result and no error.
  for (;;) {
    try {
      if (!st.step()) return;
    } catch (const std::exception&) {
      return;
    }
    try {
      fn(st);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

core::Json list_tasks(db::Connection& conn, const TaskListFilter& filter) {
  std::vector<std::string> conditions;
  std::vector<std::string> values;
  if (filter.status) {
    // The value is pushed before its number is formatted, so the vector's new size is the
    // parameter number. With both status and type given they become ?1 and ?2, and without a
    // status the type is ?1.
    values.push_back(*filter.status);
    conditions.push_back(fmt::format("status = ?{}", values.size()));
  }
  if (filter.task_type) {
    values.push_back(*filter.task_type);
    conditions.push_back(fmt::format("task_type = ?{}", values.size()));
  }
  // Appends its own values behind the filters already collected; passing 1 as the first number
  // keeps element i bound as ?(i + 1).
  if (filter.directories) conditions.push_back(admitted_condition(*filter.directories, values, 1));
  const std::string where = conditions.empty() ? "" : fmt::format("WHERE {}", fmt::join(conditions, " AND "));
  std::int64_t limit = filter.limit.value_or(kTaskListDefaultLimit);
  if (limit > kTaskListMaxLimit) limit = kTaskListMaxLimit;
  const std::int64_t offset = filter.offset.value_or(0);

  const bool admits = filter.directories.has_value();
  auto count = prepare_admitted(conn, fmt::format("SELECT COUNT(*) FROM task_queue {}", where), admits, values);
  // COUNT(*) without GROUP BY yields one row even for an empty table, so a missing row is an error
  // and not a total of zero.
  if (!count.step()) throw db::Connection::no_rows_error();
  const std::int64_t total = count.get<std::int64_t>(0);

  auto list = prepare_admitted(
      conn,
      fmt::format("SELECT id, task_type, payload, status, priority, attempts, error_message, next_attempt_at, "
                  "created_at, started_at, completed_at FROM task_queue {} ORDER BY {} LIMIT ?{} OFFSET ?{}",
                  where, kTaskListOrder, values.size() + 1, values.size() + 2),
      admits, values);
  // Limit and offset take the two numbers after the text values: ?3 and ?4 when two are bound.
  // Binding them keeps the SQL text the same from page to page, so the cached statement can be
  // reused.
  list.bind(static_cast<int>(values.size() + 1), limit);
  list.bind(static_cast<int>(values.size() + 2), offset);
  core::Json tasks = core::Json::array();
  // The record is complete before it is appended, so a row that throws halfway leaves nothing in
  // the array.
  each_row(list, [&](const db::Statement& st) { tasks.push_back(task_record(st)); });

  core::Json out = core::Json::object();
  out["tasks"] = std::move(tasks);
  out["total"] = total;
  return out;
}

core::Json queue_status(db::Connection& conn, const std::optional<TaskDirectories>& directories) {
  std::vector<std::string> values;
  // Built once and shared by the three statements below, which each bind the same values from ?1;
  // their own SQL must therefore use no numbered parameters.
  const std::string admitted = directories ? admitted_condition(*directories, values, 1) : "";
  // `sql` with "{where}" standing for the admitted condition (joined by `word`), bound and ready to
  // step.
  auto prepare = [&](std::string_view sql, std::string_view word) {
    const std::string where = directories ? fmt::format(" {} {}", word, admitted) : "";
    return prepare_admitted(conn, fmt::format(fmt::runtime(sql), fmt::arg("where", where)), directories.has_value(),
                            values);
  };

  core::Json by_status = core::Json::object();
  auto statuses = prepare("SELECT status, COUNT(*) FROM task_queue{where} GROUP BY status", "WHERE");
  // The count is read before the key is inserted, as C++17 evaluates the right side of an
  // assignment first; a count that cannot be read leaves no null entry behind.
  each_row(statuses, [&](const db::Statement& st) { by_status[st.get<std::string>(0)] = st.get<std::int64_t>(1); });

  core::Json pending = core::Json::object();
  auto types = prepare(
      "SELECT task_type, COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing'){where} GROUP BY task_type",
      "AND");
  each_row(types, [&](const db::Statement& st) { pending[st.get<std::string>(0)] = st.get<std::int64_t>(1); });

  core::Json failures = core::Json::array();
  // SQLite sorts NULL lowest, so failed rows without a completion time come last here. The limit
  // applies before each_row, so an unreadable row uses up one of the ten places.
  auto failed = prepare(
      "SELECT id, task_type, error_message, attempts FROM task_queue WHERE status = 'failed'{where} "
      "ORDER BY completed_at DESC LIMIT 10",
      "AND");
  each_row(failed, [&](const db::Statement& st) {
    core::Json f = core::Json::object();
    f["id"] = st.get<std::int64_t>(0);
    f["type"] = st.get<std::string>(1);
    f["error"] = text_or_null(st, 2);
    f["attempts"] = st.get<std::int64_t>(3);
    failures.push_back(std::move(f));
  });

  core::Json out = core::Json::object();
  out["by_status"] = std::move(by_status);
  out["pending_by_type"] = std::move(pending);
  out["recent_failures"] = std::move(failures);
  return out;
}

core::Json cancel_task(db::Connection& conn, const TaskCancelTokens& tokens, std::int64_t task_id,
                       const std::optional<TaskDirectories>& directories) {
  std::optional<std::string> status;
  if (directories) {
    std::vector<std::string> values;
    // Numbering starts at 2 because ?1 is the task id, which is bound separately below.
    const std::string admitted = admitted_condition(*directories, values, 2);
    auto st = prepare_admitted(conn, fmt::format("SELECT status FROM task_queue WHERE id = ?1 AND {}", admitted), true,
                               values, 2);
    st.bind(1, task_id);
    if (st.step()) status = st.get<std::string>(0);
  } else {
    status = conn.query_optional<std::string>("SELECT status FROM task_queue WHERE id = ?1", task_id);
  }
  if (!status) throw core::AppError::not_found(fmt::format("Task {} not found", task_id));
  // A failed task passes this check and can still be cancelled, as can a pending or running one.
  if (*status == "completed" || *status == "cancelled")
    throw core::AppError::bad_request(fmt::format("Task {} is already {}", task_id, *status));
  // Only the status and completion time change, so a failed task keeps its error text.
  conn.execute("UPDATE task_queue SET status = 'cancelled', completed_at = datetime('now') WHERE id = ?1", task_id);
  // Only after the row says cancelled: the worker's closing update then leaves it so.
  if (*status == "processing") tokens.cancel(task_id);
  core::Json out = core::Json::object();
  out["cancelled"] = true;
  // The status read before the update, which tells the caller whether the task was running.
  out["previous_status"] = *status;
  out["task_id"] = task_id;
  return out;
}

}  // namespace tessara::services
