/*
 * Carries out bulk changes to the task_queue table and flips the pause flag that the workers
 * share. Most operations hand run_admitted an SQL template, which gains the directory condition
 * when directories are given, is bound by prepare_admitted and is run as one statement. Clearing
 * one directory's tag tasks instead reads the payloads in C++ and deletes by id. The condition is
 * text plus values to bind, so whoever calls admitted_condition must pass the same vector and
 * first number on to prepare_admitted.
 */
#include "services/tasks/task_queue_control.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "db/sqlite.h"
#include "services/tasks/task_payload.h"
#include "services/tasks/task_types.h"

namespace tessara::services {

namespace {

// Runs `sql` (one statement whose "{admitted}" stands for " AND " and the condition of the tasks
// `directories` admits, or for nothing) with `values` bound as ?1, ?2, ...; the rows changed.
std::int64_t run_admitted(db::Connection& conn, std::string_view sql, std::vector<std::string> values,
                          const std::optional<TaskDirectories>& directories) {
  // `values` is a copy that the condition extends: the operation's own parameters keep the low
  // numbers and the library uuids follow.
  std::string admitted;
  if (directories) admitted = " AND " + admitted_condition(*directories, values, 1);
  return prepare_admitted(conn, fmt::format(fmt::runtime(sql), fmt::arg("admitted", admitted)),
                          directories.has_value(), values)
      .run();
}

}  // namespace

// Builds nested CASE expressions, relying on SQLite testing the branches in order: json_valid
// comes first because json_type raises an error on malformed text. With `first` 1, one value
// already present and library a showing directories 3 and 7, a is bound as ?2 with IN (3,7) and
// the primary uuid as ?3. A NULL payload has no integer directory and is admitted.
std::string admitted_condition(const TaskDirectories& d, std::vector<std::string>& values, std::size_t first) {
  auto placeholder = [&](std::string v) {
    values.push_back(std::move(v));
    return fmt::format("?{}", first + values.size() - 1);
  };
  std::string by_library;
  for (const auto& [uuid, ids] : d.by_library) {
    // Skipped because a library with no visible directories admits nothing, which the ELSE 0
    // branch already says.
    if (ids.empty()) continue;
    by_library += fmt::format(" WHEN {} THEN json_extract(payload, '$.directory_id') IN ({})", placeholder(uuid),
                              fmt::join(ids, ","));
  }
  // Stays 0 when no library has a visible directory. The primary uuid is then not added either, so
  // no value is bound without a parameter in the SQL. Tasks that name no directory still pass
  // through the outer CASE.
  std::string admitted = "0";
  if (!by_library.empty()) {
    admitted = fmt::format(
        "CASE (CASE WHEN json_type(payload, '$.library_id') = 'text' AND json_extract(payload, '$.library_id') <> "
        "'primary' THEN json_extract(payload, '$.library_id') ELSE {} END){} ELSE 0 END",
        placeholder(d.primary_uuid), by_library);
  }
  // A payload that is not JSON, or names no directory as an integer, belongs to no directory.
  return fmt::format(
      "(CASE WHEN NOT json_valid(payload) THEN 1 WHEN json_type(payload, '$.directory_id') IS NOT 'integer' THEN 1 "
      "ELSE ({}) END)",
      admitted);
}

db::Statement prepare_admitted(db::Connection& conn, const std::string& sql, bool admits,
                               const std::vector<std::string>& values, std::size_t first) {
  auto st = admits ? conn.prepare(sql) : conn.prepare_cached(sql);
  // Starts at `first`, leaving lower numbers to the caller, as with the task id in cancel_task.
  for (std::size_t i = 0; i < values.size(); ++i) st.bind(static_cast<int>(first + i), values[i]);
  return st;
}

std::int64_t reset_queue(db::Connection& conn, const std::optional<TaskDirectories>& directories) {
  return run_admitted(conn, "DELETE FROM task_queue WHERE 1{admitted}", {}, directories);
}

std::int64_t cancel_pending_tasks(db::Connection& conn, const std::optional<std::string>& task_type,
                                  const std::optional<TaskDirectories>& directories) {
  constexpr std::string_view kCancel =
      "UPDATE task_queue SET status = 'cancelled', error_message = 'Cancelled by user', "
      "completed_at = datetime('now') WHERE status = 'pending'";
  // The doubled braces come out of this format as {admitted}, which run_admitted fills in a second
  // pass. The task type is ?1, so the condition's values start at ?2.
  if (task_type)
    return run_admitted(conn, fmt::format("{} AND task_type = ?1{{admitted}}", kCancel), {*task_type}, directories);
  return run_admitted(conn, fmt::format("{}{{admitted}}", kCancel), {}, directories);
}

// Duplicates have byte-equal payloads, so a task and the one it duplicates are of one directory.
std::int64_t clear_duplicate_tasks(db::Connection& conn, const std::optional<TaskDirectories>& directories) {
  // Of pending rows 4, 7 and 9 with the same type and payload, 7 and 9 go. The comparison is on
  // text, so payloads that differ only in spacing are not duplicates. ?1 appears twice but is
  // bound once.
  return run_admitted(conn,
                      "DELETE FROM task_queue WHERE status = ?1{admitted} AND id NOT IN "
                      "(SELECT MIN(id) FROM task_queue WHERE status = ?1 GROUP BY task_type, payload)",
                      {std::string(kTaskPending)}, directories);
}

std::int64_t clear_directory_tag_queue(db::Connection& conn, std::int64_t directory_id,
                                       const std::optional<TaskDirectories>& directories) {
  // Ids are collected first and the select is closed with its block, so no row is deleted while
  // the same table is being stepped through.
  std::vector<std::int64_t> matching;
  {
    std::vector<std::string> values;
    const std::string admitted = directories ? " AND " + admitted_condition(*directories, values, 1) : "";
    auto st = prepare_admitted(
        conn, "SELECT id, payload FROM task_queue WHERE task_type = 'tag' AND status = 'pending'" + admitted,
        directories.has_value(), values);
    for (;;) {
      try {
        // A failed step ends the search, but the tasks found up to then are still deleted.
        if (!st.step()) break;
      } catch (const db::DbError&) {
        break;
      }
      try {
        const core::Json payload = parse_payload(st.get<std::optional<std::string>>(1));
        // An absent or non-integer id is an empty optional, which equals no number, so such rows
        // are left alone.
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

std::int64_t clear_pending_queue(db::Connection& conn, const std::optional<TaskDirectories>& directories) {
  return run_admitted(conn, "DELETE FROM task_queue WHERE status = 'pending'{admitted}", {}, directories);
}

std::int64_t retry_failed_tasks(db::Connection& conn, const std::optional<TaskDirectories>& directories) {
  // Clearing next_attempt_at removes any leftover waiting time along with the old run's
  // timestamps.
  return run_admitted(conn,
                      "UPDATE task_queue SET status = 'pending', attempts = 0, next_attempt_at = NULL, "
                      "started_at = NULL, completed_at = NULL WHERE status = 'failed'{admitted}",
                      {}, directories);
}

std::int64_t clear_completed_tasks(db::Connection& conn, std::int64_t older_than_hours,
                                   const std::optional<TaskDirectories>& directories) {
  // 24 hours is bound as the modifier "-24 hours" in ?1, ahead of the condition's values.
  // Comparing a NULL completion time yields NULL, so those rows stay.
  return run_admitted(conn,
                      "DELETE FROM task_queue WHERE status IN ('completed', 'failed', 'cancelled') "
                      "AND completed_at < datetime('now', ?1){admitted}",
                      {fmt::format("-{} hours", older_than_hours)}, directories);
}

// The record is const, but its members are shared pointers, so the flag changed here is the one
// the workers hold.
void pause_queue(const TaskQueue& queue) {
  queue.paused->store(true);
  core::log::info(kTaskQueueLogTarget, "[TaskQueue] Paused");
}

void resume_queue(const TaskQueue& queue) {
  // Cleared before the wake-up: the notifier keeps nothing for later, so a worker woken while the
  // flag was still set could go back to waiting and miss the resume.
  queue.paused->store(false);
  queue.task_wakeup->notify_all();
  core::log::info(kTaskQueueLogTarget, "[TaskQueue] Resumed");
}

}  // namespace tessara::services
