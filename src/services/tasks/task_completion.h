#pragma once
// Recording the outcome of a task's run in its row: cancelled, completed, pending again for a
// retry, or failed for good after MAX_TASK_ATTEMPTS runs. Every update requires the row to still
// be "processing", so a change made meanwhile by the queue administration stands; the status
// read back afterwards is what the caller announces.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/app_error.h"
#include "core/sync.h"
#include "services/tasks/task_types.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::services {

// Longest stored error text, in characters.
inline constexpr std::size_t kTaskErrorTextLimit = 4096;

// The stored form of a run's failure: its display text cut to kTaskErrorTextLimit characters.
std::string task_error_text(const core::AppError& error);

// Blocking. `run_error` is the run's failure (nothing for success); `attempts` the failed runs
// before this one. A retry schedules a wake-up of the idle workers on `wakeup_executor` for the
// moment the task falls due. Returns the row's status after the update; throws AppError
// ("Connection pool error: {}", "Database error: {}", the latter also when the row is gone).
std::string finish_task(const core::AppState& state, std::string_view task_type,
                        const std::optional<core::AppError>& run_error, std::int64_t task_id,
                        std::int64_t attempts, bool cancelled, const boost::asio::any_io_executor& wakeup_executor,
                        const TaskQueueTimings& timings = {});

// Sleeps `delay` on the executor's timer, then wakes every worker waiting on `wakeup`. Returns at
// once.
void schedule_retry_wakeup(const boost::asio::any_io_executor& executor, std::shared_ptr<core::Notifier> wakeup,
                           std::chrono::seconds delay);

}  // namespace tessara::services
