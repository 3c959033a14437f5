/*
 * Brings up the task queue once: it claims the running flag, puts interrupted tasks back to
 * pending, settles the number of workers and launches them with the two guardians on the current
 * executor. The worker count comes from the environment, then from a settings table, then from the
 * processor count. Database work goes through run_blocking, and its AppErrors do not stop the
 * start. The reset has to finish before any worker is launched, since it cannot tell a leftover
 * row from a freshly claimed one.
 */
#include "services/tasks/task_queue_start.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.h"
#include "core/runtime.h"
#include "db/library.h"
#include "core/app_state.h"
#include "services/tasks/task_queue_control.h"
#include "services/tagging/guardians.h"

namespace tessara::services {
namespace asio = boost::asio;

namespace {
constexpr const char* kTaskQueueStartTarget = "tessara_lib::services::task_queue";
}

// Accepts decimal digits with one optional leading plus: "+4" gives 4 and "0" is raised to 1,
// while "", "+", "-1", " 4" and "4x" give nothing.
std::optional<std::size_t> parse_worker_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::size_t>(c - '0');
    // Checks before multiplying, so the value cannot wrap. With a 64-bit size, 1844674407370955161
    // may still take the digit 5, but 6 is refused.
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return std::max<std::size_t>(value, 1);
}

std::size_t choose_worker_count(std::optional<std::string_view> env_value,
                                std::optional<std::string_view> settings_value, std::size_t processors) {
  std::optional<std::size_t> n;
  // Text that does not parse counts as not given, so the next source gets its turn.
  if (env_value) n = parse_worker_count(*env_value);
  if (!n && settings_value) n = parse_worker_count(*settings_value);
  // 8 processors give 4 workers, 6 give 3, and 5 or fewer give 2. That includes 0, which
  // hardware_concurrency returns when the number is unknown. The cap below applies to every
  // source.
  if (!n) n = processors > 5 ? processors / 2 : 2;
  return std::min(*n, kMaxTaskWorkers);
}

std::size_t logical_processors() { return std::thread::hardware_concurrency(); }

std::int64_t reset_stuck_tasks(core::AppState& state) {
  auto conn = state.libraries->primary()->pool.get();
  // The attempt count is left as it was; only the status, waiting time and start time are reset.
  return conn->execute(
      "UPDATE task_queue\n         SET status = ?1, next_attempt_at = NULL, started_at = NULL\n         WHERE status = ?2",
      "pending", "processing");
}

std::optional<std::string> read_worker_count_setting(core::AppState& state) {
  try {
    auto conn = state.libraries->primary()->pool.get();
    // No schema creates this table: on an ordinary library the prepare fails and the rule is skipped.
    auto st = conn->prepare("SELECT value FROM settings WHERE key = ?1");
    st.bind(1, "task_queue_workers");
    // Only a text value counts: a 4 stored as an SQL integer is ignored.
    if (!st.step() || st.column_type(0) != db::ColumnType::Text) return std::nullopt;
    return std::string(st.text_view(0));
  } catch (const core::AppError&) {
    return std::nullopt;
  }
}

asio::awaitable<void> start_task_queue(std::shared_ptr<core::AppState> state, std::size_t processors,
                                       TaskWorkerOptions worker_options, GuardianTimings guardian_timings) {
  TaskQueue& queue = *state->task_queue;
  // The exchange sets the flag and reads its old value in one atomic step, so of two simultaneous
  // starts just one goes on.
  if (queue.running->exchange(true)) {
    core::log::warn(kTaskQueueStartTarget, "[TaskQueue] Already running");
    co_return;
  }

  auto reset_job = [state] { return reset_stuck_tasks(*state); };
  try {
    // Awaited here so that the reset is over before the workers start; a failure is logged and the
    // stuck rows stay as they are.
    std::int64_t changed = co_await core::run_blocking(std::move(reset_job));
    if (changed > 0) core::log::info(kTaskQueueStartTarget, "[TaskQueue] Reset {} stuck tasks to pending", changed);
  } catch (const core::AppError& e) {
    core::log::error(kTaskQueueStartTarget, "[TaskQueue] Failed to reset stuck tasks: {}", e.display());
  }

  std::optional<std::string> env;
  // Copied at once, as the environment's memory may change while the coroutine is suspended.
  if (const char* v = std::getenv("TESSARA_TASK_QUEUE_WORKERS")) env = v;
  // The settings table is read only when the environment does not decide.
  std::optional<std::string> setting;
  // An environment value of "0" parses to 1 and so decides; "abc" does not, and the settings are
  // read.
  if (!env || !parse_worker_count(*env)) {
    auto read_job = [state] { return read_worker_count_setting(*state); };
    try {
      setting = co_await core::run_blocking(std::move(read_job));
    } catch (const core::AppError&) {
    }
  }
  // The views point into `env` and `setting`, which outlive the call.
  const std::size_t n = choose_worker_count(env ? std::optional<std::string_view>(*env) : std::nullopt,
                                            setting ? std::optional<std::string_view>(*setting) : std::nullopt,
                                            processors);

  // One semaphore with as many permits as workers, shared by all of them.
  auto permits = std::make_shared<core::AsyncSemaphore>(n);
  core::log::info(kTaskQueueStartTarget, "[TaskQueue] Starting {} worker(s)", n);
  auto ex = co_await asio::this_coro::executor;
  // Each worker holds its own references to the state and the shared flags, so the loops can
  // outlive this coroutine, which ends without waiting for them.
  for (std::size_t i = 0; i < n; ++i)
    asio::co_spawn(ex, task_worker_loop(state, i, queue.running, queue.paused, permits, queue.task_wakeup, worker_options),
                   asio::detached);
  asio::co_spawn(ex, tag_guardian(state, queue.running, guardian_timings), asio::detached);
  asio::co_spawn(ex, age_guardian(state, queue.running, guardian_timings), asio::detached);
}

}  // namespace tessara::services
