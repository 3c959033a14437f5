#pragma once
// The async runtime: one io_context run by a small thread pool for handlers, timers and streams,
// and one bounded blocking pool for SQLite, file, codec and child-process work. Never block an io
// thread: hand such work to run_blocking.
#include <cstddef>
#include <exception>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app_error.h"

namespace tessara::core {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(std::size_t io_threads = default_io_threads());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  // Stops the io threads and waits for them.
  void stop();

  static std::size_t default_io_threads();

 private:
  asio::io_context io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

// The process-wide bounded blocking pool.
asio::thread_pool& blocking_pool();
inline constexpr std::size_t kBlockingPoolThreads = 64;

namespace detail {
[[noreturn]] void rethrow_as_join_error(std::exception_ptr e);
}

// Runs `f` on the blocking pool and resumes the caller on its own executor with the result.
// An AppError thrown by `f` passes through; any other exception becomes
// Internal "Task join error: {what}".
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  auto job = [fn = std::move(f)]() mutable -> asio::awaitable<R> {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        co_return;
      } else {
        co_return fn();
      }
    } catch (...) {
      detail::rethrow_as_join_error(std::current_exception());
    }
  };
  co_return co_await asio::co_spawn(blocking_pool().get_executor(), std::move(job), asio::use_awaitable);
}

}  // namespace tessara::core
