#pragma once
// The task queue's start at program start: return interrupted tasks to the queue, choose the
// number of workers, start them and the two guardians.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "services/tagging/guardians.h"
#include "services/tasks/task_worker.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::services {

// An optional leading "+" and decimal digits, nothing else (no blanks, no sign). 0 counts as 1.
std::optional<std::size_t> parse_worker_count(std::string_view text);

// The first rule that yields a value wins: TESSARA_TASK_QUEUE_WORKERS, then the `settings` table
// value, then half the logical processors when there are more than 5, else 2.
std::size_t choose_worker_count(std::optional<std::string_view> env_value,
                                std::optional<std::string_view> settings_value, std::size_t processors);

// The logical processors the system reports (0 when it reports none).
std::size_t logical_processors();

// The queue start of the start-up worker: sets the running flag (a second start only logs
// "[TaskQueue] Already running"), returns tasks left "processing" to "pending", chooses the worker
// count, creates the permits and spawns the workers and the tag and age guardians, detached.
// `processors` is the processor count the last worker-count rule uses; `worker_options` go to every
// worker and `guardian_timings` to the guardians (tests shorten the waits).
boost::asio::awaitable<void> start_task_queue(std::shared_ptr<core::AppState> state, std::size_t processors,
                                              TaskWorkerOptions worker_options = {},
                                              GuardianTimings guardian_timings = {});

// Blocking. The rows changed, or throws core::AppError ("Connection pool error: ..." or
// "Database error: ...").
std::int64_t reset_stuck_tasks(core::AppState& state);
// Blocking. The text under key "task_queue_workers" of a `settings` table in library.db, when the
// table, the row and a text value exist.
std::optional<std::string> read_worker_count_setting(core::AppState& state);

// Upper bound on the worker count, so a mistyped value cannot start millions of loops.
inline constexpr std::size_t kMaxTaskWorkers = 256;

}  // namespace tessara::services
