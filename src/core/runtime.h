#pragma once
// The async runtime: one io_context run by a small thread pool for handlers, timers and streams,
// and one bounded blocking pool for SQLite, file, codec and child-process work. Never block an io
// thread: hand such work to run_blocking.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app_error.h"

namespace tessara::core {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(std::size_t io_threads = default_io_threads(),
                   std::chrono::milliseconds blocking_drain = kBlockingDrain);
  // Stops, then waits up to `blocking_drain` for blocking jobs started from this runtime to hand their
  // results over: a job still running when the io_context goes would post into freed memory. If one
  // outlives the wait, the io_context is left allocated (and a line logged) rather than freed under it.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return *io_; }
  asio::io_context::executor_type executor() { return io_->get_executor(); }
  // Stops the io threads and waits for them.
  void stop();

  static std::size_t default_io_threads();
  static constexpr std::chrono::milliseconds kBlockingDrain{30'000};

 private:
  std::unique_ptr<asio::io_context> io_;
  std::chrono::milliseconds blocking_drain_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

// The process-wide bounded blocking pool.
asio::thread_pool& blocking_pool();
inline constexpr std::size_t kBlockingPoolThreads = 64;

namespace detail {
// Counts the blocking jobs whose results are still to be posted to one execution context, so that the
// context's owner can wait for them before destroying it.
class BlockingJobs : public asio::execution_context::service {
 public:
  using key_type = BlockingJobs;
  static inline asio::execution_context::id id;
  explicit BlockingJobs(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void begin() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  // The job's last touch of the context: after this returns the context may be gone.
  void end() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }
  // True when no job is running any more; false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
  }

 private:
  void shutdown() override {}
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

[[noreturn]] void rethrow_as_join_error(std::exception_ptr e);
std::exception_ptr as_join_error(std::exception_ptr e);
template <class R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
}  // namespace detail

// Runs `f` on the blocking pool and resumes the caller on its own executor with the result.
// An AppError thrown by `f` passes through; any other exception becomes
// Internal "Task join error: {what}".
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  using V = detail::BlockingValue<R>;
  auto initiation = [](auto handler, F fn) {
    // Keeps the caller's io_context running while the job runs. The guard travels with the
    // completion and is released on the caller's side, so the pool thread never touches that
    // io_context after handing the result over (the caller may destroy it as soon as it resumes).
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    auto& jobs = asio::use_service<detail::BlockingJobs>(asio::query(work.get_executor(), asio::execution::context));
    jobs.begin();
    asio::post(blocking_pool(), [handler = std::move(handler), work = std::move(work), &jobs,
                                 job = std::optional<F>(std::move(fn))]() mutable {
      std::exception_ptr error;
      std::optional<V> value;
      try {
        if constexpr (std::is_void_v<R>) {
          (*job)();
          value.emplace();
        } else {
          value.emplace((*job)());
        }
      } catch (...) {
        error = detail::as_join_error(std::current_exception());
      }
      job.reset();  // the job's captures go before the caller resumes
      // post() still touches the io_context after queueing the completion, and so does jobs.end();
      // the completion waits for both so that the caller, which may destroy that io_context as soon
      // as it resumes, cannot do so under this thread's feet.
      auto handed_over = std::make_shared<std::atomic<bool>>(false);
      auto ex = work.get_executor();
      asio::post(ex, [handler = std::move(handler), work = std::move(work), error, value = std::move(value),
                      handed_over]() mutable {
        handed_over->wait(false, std::memory_order_acquire);
        std::move(handler)(error, std::move(value));
      });
      jobs.end();
      handed_over->store(true, std::memory_order_release);
      handed_over->notify_one();
    });
  };
  auto value = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                             void(std::exception_ptr, std::optional<V>)>(
      initiation, asio::use_awaitable, std::move(f));
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace tessara::core
