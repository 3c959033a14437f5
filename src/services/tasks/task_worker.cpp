/*
 * Drives a task from claim to final event in a coroutine loop, with the database calls moved off
 * the executor through run_blocking. An iteration checks the running and paused flags, takes a
 * permit, claims a row, runs it with a cancellation token, then repeats the finish until the
 * outcome is stored or the row has gone. Workers share the two flags, the semaphore, the wake-up
 * notifier and the state's token registry; everything about the current task is local to the
 * iteration.
 */
#include "services/tasks/task_worker.h"

#include <algorithm>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app_error.h"
#include "core/events.h"
#include "core/log.h"
#include "core/runtime.h"
#include "db/library.h"
#include "core/app_state.h"
#include "services/tasks/task_completion.h"
#include "services/tasks/task_payload.h"
#include "services/tasks/task_store.h"
#include "services/tasks/task_queue_control.h"

namespace tessara::services {

namespace asio = boost::asio;
using core::AppError;

namespace {

// Suspends only the calling coroutine, so the executor's thread stays free for other work. The
// timer lives in the coroutine frame and therefore outlasts the wait.
asio::awaitable<void> task_worker_sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

void log_worker_error(std::size_t worker_id, const AppError& error) {
  core::log::error(kTaskQueueLogTarget, "[TaskQueue] Worker {} error: {}", worker_id, error.display());
}

// The final event: task_completed for "completed", task_updated for any other status.
void announce_result(const core::AppState& state, const ClaimedTask& task, const core::Json& payload,
                     const std::string& status) {
  // The event carries "directory_id" even when the payload has none, as null, whereas task_started
  // leaves both folder fields out in that case.
  core::Json data = core::Json::object();
  auto directory_id = payload_id(payload, "directory_id");
  data["directory_id"] = directory_id ? core::Json(*directory_id) : core::Json(nullptr);
  data["library_id"] = payload_library_uuid(*state.libraries, payload);
  data["status"] = status;
  data["task_id"] = task.id;
  data["task_type"] = task.task_type;
  core::emit_event(state.events->library_events, status == kTaskCompleted ? "task_completed" : "task_updated",
                   std::move(data));
}

}  // namespace

asio::awaitable<void> task_worker_loop(AppStatePtr state, std::size_t worker_id,
                                       std::shared_ptr<std::atomic<bool>> running,
                                       std::shared_ptr<std::atomic<bool>> paused,
                                       std::shared_ptr<core::AsyncSemaphore> task_permits,
                                       std::shared_ptr<core::Notifier> task_wakeup, TaskWorkerOptions options) {
  const TaskQueueTimings& timings = options.timings;
  const db::DbPool pool = state->libraries->primary()->pool;
  auto executor = co_await asio::this_coro::executor;
  core::log::info(kTaskQueueLogTarget, "[TaskQueue] Worker {} started", worker_id);

  for (;;) {
    // The flag is read only here, so a stop lets a task that is already running finish and have
    // its outcome recorded and announced first.
    if (!running->load()) break;
    if (paused->load()) {
      co_await task_worker_sleep_for(timings.pause_poll);
      continue;
    }
    auto permit = co_await task_permits->acquire();

    // Taken before the claim, so an enqueue that lands between an empty claim and the wait still
    // wakes this worker.
    const std::uint64_t seen = task_wakeup->generation();
    std::optional<ClaimedTask> task;
    // C++ forbids co_await inside a catch handler, so the error is kept here and the sleep happens
    // after the try block.
    std::optional<AppError> failure;
    try {
      auto claim = [pool] { return claim_next_task(pool); };
      task = co_await core::run_blocking(std::move(claim));
    } catch (...) {
      failure = core::to_app_error(std::current_exception());
    }
    if (failure) {
      // Given back before the sleep, so that a worker waiting out an error does not hold a permit.
      permit.release();
      log_worker_error(worker_id, *failure);
      co_await task_worker_sleep_for(timings.error_sleep);
      continue;
    }
    if (!task) {
      // Passing the generation read before the claim is what closes the gap: had it been read
      // here, an enqueue during the claim would go unnoticed until the idle wait ran out.
      co_await task_wakeup->wait_for(timings.idle_wait, seen);
      continue;
    }

    core::log::info(kTaskQueueLogTarget, "[TaskQueue] Processing task #{} ({}) [attempt {}]", task->id,
                    task->task_type, task->attempts + 1);
    const core::Json payload = parse_payload(task->payload);
    core::Json started = core::Json::object();
    started["task_id"] = task->id;
    started["task_type"] = task->task_type;
    // The task's folder, as its result event names it, so that subscribers who may not see that
    // folder are not told it has work.
    if (const auto directory_id = payload_id(payload, "directory_id")) {
      started["directory_id"] = *directory_id;
      started["library_id"] = payload_library_uuid(*state->libraries, payload);
    }
    core::emit_event(state->events->library_events, "task_started", std::move(started));

    // Registered before the run starts and removed once it ends, whether it returned or threw. The
    // flag is read after the removal, so a cancellation that arrived late in the run still reaches
    // finish_task.
    core::CancellationToken token;
    state->task_queue->task_cancel_tokens->insert(task->id, token);

    // Stays empty when the run succeeds; finish_task gets it either way and settles the row's
    // status.
    std::optional<AppError> run_error;
    try {
      co_await options.run(state, task->task_type, payload, token);
    } catch (...) {
      run_error = core::to_app_error(std::current_exception());
    }
    state->task_queue->task_cancel_tokens->remove(task->id);
    const bool cancelled = token.is_cancelled();

    // A finish that fails would leave the row in "processing" until the next start, so it is
    // tried again (the guarded updates make a repeat harmless) until it records the outcome or
    // the row is gone.
    std::optional<std::string> status;
    // With the default timings the waits are 2, 4, 8, 16 and 32 s, then 60 s from there on,
    // because 64 s is cut to finish_retry_max.
    auto backoff = timings.finish_retry_first;
    for (;;) {
      std::optional<AppError> finish_error;
      try {
        // Rebuilt on each pass from copies, so run_error and the task's fields are still intact
        // for the next try.
        auto finish = [state, type = task->task_type, run_error, id = task->id, attempts = task->attempts, cancelled,
                       executor, timings] {
          return finish_task(*state, type, run_error, id, attempts, cancelled, executor, timings);
        };
        status = co_await core::run_blocking(std::move(finish));
      } catch (...) {
        finish_error = core::to_app_error(std::current_exception());
      }
      if (!finish_error) break;
      log_worker_error(worker_id, *finish_error);
      bool row_gone = false;
      try {
        auto probe = [pool, id = task->id] { return !find_task_status(pool, id).has_value(); };
        row_gone = co_await core::run_blocking(std::move(probe));
      } catch (...) {
        // The database is still failing: keep trying.
      }
      if (row_gone) break;
      co_await task_worker_sleep_for(backoff);
      backoff = std::min(backoff * 2, timings.finish_retry_max);
    }
    // Reached without a status when the probe found the row gone; there is no outcome to announce,
    // so the worker pauses and moves on.
    if (!status) {
      permit.release();
      co_await task_worker_sleep_for(timings.error_sleep);
      continue;
    }
    announce_result(*state, *task, payload, *status);
  }
  core::log::info(kTaskQueueLogTarget, "[TaskQueue] Worker {} stopped", worker_id);
}

}  // namespace tessara::services
