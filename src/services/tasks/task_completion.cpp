/*
 * Turns the result of one run into a single guarded UPDATE of the task's row and then reads the
 * row's status back. Cancellation is tested first, then success, then failure, which puts the row
 * back to pending with a due time or closes it as failed. After a failure, the log line and the
 * retry wake-up follow the status read back, not the one just written.
 */
#include "services/tasks/task_completion.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/text.h"
#include "db/library.h"
#include "core/app_state.h"
#include "services/tasks/task_store.h"
#include "services/tasks/task_queue_control.h"

namespace tessara::services {

namespace asio = boost::asio;

std::string task_error_text(const core::AppError& error) {
  return core::truncate_chars(error.display(), kTaskErrorTextLimit);
}

// The lambda is handed to co_spawn uncalled: co_spawn stores it while the coroutine runs, so the
// captured notifier and delay outlive this function's return.
void schedule_retry_wakeup(const asio::any_io_executor& executor, std::shared_ptr<core::Notifier> wakeup,
                           std::chrono::seconds delay) {
  auto fire = [wakeup = std::move(wakeup), delay]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    wakeup->notify_all();
  };
  asio::co_spawn(executor, std::move(fire), asio::detached);
}

std::string finish_task(const core::AppState& state, std::string_view task_type,
                        const std::optional<core::AppError>& run_error, std::int64_t task_id,
                        std::int64_t attempts, bool cancelled, const asio::any_io_executor& wakeup_executor,
                        const TaskQueueTimings& timings) {
  auto conn = state.libraries->primary()->pool.get();

  // Cancellation wins over the run's own result: run_error is not looked at and the attempts
  // column keeps its value.
  if (cancelled) {
    conn->execute(
        "UPDATE task_queue SET status = ?1, next_attempt_at = NULL, completed_at = datetime('now') "
        "WHERE id = ?2 AND status = ?3",
        kTaskCancelled, task_id, kTaskProcessing);
    auto status = read_task_status(*conn, task_id);
    core::log::info(kTaskQueueLogTarget, "[TaskQueue] Task #{} ({}) cancelled", task_id, task_type);
    return status;
  }

  if (!run_error) {
    // Also clears the message that an earlier failed run may have left in the row.
    conn->execute(
        "UPDATE task_queue SET status = ?1, error_message = NULL, next_attempt_at = NULL, "
        "completed_at = datetime('now') WHERE id = ?2 AND status = ?3",
        kTaskCompleted, task_id, kTaskProcessing);
    return read_task_status(*conn, task_id);
  }

  const std::string error_text = task_error_text(*run_error);
  // The row stores the count including this run, while the delay is taken from the count before
  // it: on a first failure attempts becomes 1 and retry_delay_seconds gets 0.
  const std::int64_t new_attempts = attempts + 1;
  const std::int64_t delay = timings.retry_delay_seconds(attempts);
  if (new_attempts >= MAX_TASK_ATTEMPTS) {
    conn->execute(
        "UPDATE task_queue SET status = ?1, error_message = ?2, attempts = ?3, next_attempt_at = NULL, "
        "completed_at = datetime('now') WHERE id = ?4 AND status = ?5",
        kTaskFailed, error_text, new_attempts, task_id, kTaskProcessing);
  } else {
    // SQLite adds the delay to its own clock; a delay of 30 is bound as "+30 seconds".
    conn->execute(
        "UPDATE task_queue SET status = ?1, error_message = ?2, attempts = ?3, "
        "next_attempt_at = datetime('now', ?4), started_at = NULL, completed_at = NULL "
        "WHERE id = ?5 AND status = ?6",
        kTaskPending, error_text, new_attempts, fmt::format("+{} seconds", delay), task_id, kTaskProcessing);
  }
  auto status = read_task_status(*conn, task_id);
  if (status == kTaskPending) {
    core::log::warn(kTaskQueueLogTarget, "[TaskQueue] Task #{} ({}) failed (attempt {}/{}), retrying in {}s: {}",
                    task_id, task_type, new_attempts, MAX_TASK_ATTEMPTS, delay, error_text);
    // The wake-up falls due with the row, so an idle worker takes it without waiting for its poll.
    if (wakeup_executor) {
      schedule_retry_wakeup(wakeup_executor, state.task_queue->task_wakeup, std::chrono::seconds(delay));
    }
  } else {
    core::log::error(kTaskQueueLogTarget, "[TaskQueue] Task #{} ({}) permanently failed after {} attempts: {}",
                     task_id, task_type, new_attempts, error_text);
  }
  return status;
}

}  // namespace tessara::services
