#pragma once
// The task queue's shared control record. The queue itself is the task_queue table of the primary
// library's database; this record holds what the workers, the queue start and the queue
// administration routes share: the paused and running flags, the wake-up of idle workers and the
// cancellation tokens of running tasks. Each part is shared on its own.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/sync.h"

namespace tessara::db {
class Connection;
class Statement;
}

namespace tessara::services {

// Task id -> the cancellation token of the running task.
class TaskCancelTokens {
 public:
  void insert(std::int64_t task_id, core::CancellationToken token) {
    std::lock_guard lock(mu_);
    tokens_.insert_or_assign(task_id, std::move(token));
  }
  std::optional<core::CancellationToken> get(std::int64_t task_id) const {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(task_id);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  }
  void remove(std::int64_t task_id) {
    std::lock_guard lock(mu_);
    tokens_.erase(task_id);
  }
  // Cancels the token stored under `task_id`; false when there is none.
  bool cancel(std::int64_t task_id) const {
    auto token = get(task_id);
    if (!token) return false;
    token->cancel();
    return true;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return tokens_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::int64_t, core::CancellationToken> tokens_;
};

struct TaskQueue {
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  // Set by the queue start; a second start while it is set does nothing.
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  // Wakes every idle worker at once (stores nothing for later waiters).
  std::shared_ptr<core::Notifier> task_wakeup = std::make_shared<core::Notifier>();
  std::shared_ptr<TaskCancelTokens> task_cancel_tokens = std::make_shared<TaskCancelTokens>();
};

// The watched directories whose tasks a caller may see. A task belongs to a directory when its
// payload has an integer `directory_id`; the directory is one of the library its `library_id`
// names (absent, not text or "primary": the primary library). A task of a directory not listed
// here (or of a library not listed) is treated as absent; tasks that name no directory are shown.
struct TaskDirectories {
  std::string primary_uuid;
  std::map<std::string, std::vector<std::int64_t>> by_library;  // visible directory ids by library uuid
};

// The condition a task_queue row meets when its task is one `d` admits. Its text values (library
// uuids) join `values`, whose element i the statement binds as ?(first + i); directory ids are
// integers and written as they are.
std::string admitted_condition(const TaskDirectories& d, std::vector<std::string>& values, std::size_t first);

// Compiles `sql` with the text `values` bound as ?first, ?first + 1, ... The statement is kept in
// the connection's cache unless it `admits` only some folders' tasks: those vary from caller to
// caller.
db::Statement prepare_admitted(db::Connection& conn, const std::string& sql, bool admits,
                               const std::vector<std::string>& values, std::size_t first = 1);

// ---- administration of the queue as a whole -------------------------------------------------
// The database operations are blocking and run on a connection of the primary library.db; each is
// one autocommit statement (the per-directory clear: one select, then one delete per task). They
// answer the number of rows they changed and throw DbError ("Database error: {}"). Given
// `directories`, they touch only the tasks it admits (and count only those): a caller's tasks of
// folders it may not see are left as they are.

// Deletes every row, running ones included (their workers finish and find no row to close).
std::int64_t reset_queue(db::Connection& conn, const std::optional<TaskDirectories>& directories = std::nullopt);

// Withdraws pending tasks (of one type when given) as cancelled by the user. They are finished
// rows with a completion time, so the finished-task clear removes them and a retry of failed tasks
// leaves them alone.
std::int64_t cancel_pending_tasks(db::Connection& conn, const std::optional<std::string>& task_type,
                                  const std::optional<TaskDirectories>& directories = std::nullopt);

// Of pending tasks with equal type and byte-equal payload text, keeps the one with the lowest id.
std::int64_t clear_duplicate_tasks(db::Connection& conn,
                                   const std::optional<TaskDirectories>& directories = std::nullopt);

// Deletes pending tag tasks whose payload holds `directory_id` as an integer equal to the given id
// (any library). Payloads that are not such objects are left alone.
std::int64_t clear_directory_tag_queue(db::Connection& conn, std::int64_t directory_id,
                                       const std::optional<TaskDirectories>& directories = std::nullopt);

// Deletes every pending task (those waiting for a retry included).
std::int64_t clear_pending_queue(db::Connection& conn,
                                 const std::optional<TaskDirectories>& directories = std::nullopt);

// Sends every failed task back to pending with a fresh attempt count; the error text stays until
// the next run. The caller wakes the workers.
std::int64_t retry_failed_tasks(db::Connection& conn,
                                const std::optional<TaskDirectories>& directories = std::nullopt);

// Deletes completed, failed and cancelled tasks finished more than `older_than_hours` ago. Rows
// without a completion time never match; a negative value gives a modifier SQLite refuses, so
// nothing matches.
std::int64_t clear_completed_tasks(db::Connection& conn, std::int64_t older_than_hours,
                                   const std::optional<TaskDirectories>& directories = std::nullopt);

inline constexpr std::int64_t kDefaultClearCompletedHours = 24;

// Pausing lets workers finish what they hold and claim nothing more; it is never stored, so every
// start begins unpaused. Resuming wakes the idle workers at once. Both log under the task queue's
// target.
void pause_queue(const TaskQueue& queue);
void resume_queue(const TaskQueue& queue);

}  // namespace tessara::services
