#pragma once
// The task workers: each loop claims the most urgent eligible task, announces it, runs it through
// the dispatcher with a cancellation token registered under the task's id, records the outcome and
// announces the result ("task_started", then "task_completed" or "task_updated"). An idle worker
// waits for an enqueue's wake-up or the idle wait; a paused queue claims nothing.
#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/sync.h"
#include "core/async_locks.h"
#include "services/tasks/task_dispatch.h"
#include "services/tasks/task_types.h"

namespace tessara::services {

struct TaskWorkerOptions {
  TaskQueueTimings timings;
  // The dispatcher; tests put their own bodies in.
  TaskRunner run = [](AppStatePtr s, std::string type, core::Json payload, core::CancellationToken token) {
    return run_task(std::move(s), std::move(type), std::move(payload), std::move(token));
  };
};

// One worker; runs until the running flag is found false at the top of an iteration. The queue
// start spawns `count` of them with ids 0..count-1, the state's running and paused flags and
// task_wakeup, and one core::AsyncSemaphore of `count` permits shared by them all.
boost::asio::awaitable<void> task_worker_loop(AppStatePtr state, std::size_t worker_id,
                                              std::shared_ptr<std::atomic<bool>> running,
                                              std::shared_ptr<std::atomic<bool>> paused,
                                              std::shared_ptr<core::AsyncSemaphore> task_permits,
                                              std::shared_ptr<core::Notifier> task_wakeup,
                                              TaskWorkerOptions options = {});

}  // namespace tessara::services
