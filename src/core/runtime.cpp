/*
 * Starts the io threads, shuts them down in order, and provides the shared blocking pool and the
 * exception mapping for its jobs. The work guard keeps idle io threads inside run() until stop()
 * drops it. Destruction joins those threads first, then waits for blocking jobs, which may still
 * post to the io_context.
 */
#include "core/runtime.h"

#include <algorithm>

#include "core/log.h"

namespace tessara::core {

Runtime::Runtime(std::size_t io_threads, std::chrono::milliseconds blocking_drain)
    : io_(std::make_unique<asio::io_context>()),
      blocking_drain_(blocking_drain),
      guard_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_->get_executor())) {
  threads_.reserve(io_threads);
  for (std::size_t i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_->run(); });
}

Runtime::~Runtime() {
  stop();
  auto& jobs = asio::use_service<detail::BlockingJobs>(*io_);
  if (!jobs.wait_idle(blocking_drain_)) {
    log::warn("tessara_lib::core::runtime", "Blocking work still running at shutdown; leaving its event loop allocated");
    (void)io_.release();
  }
}

// May be called again, as the destructor does, since no threads are left then. Must not run on an
// io thread, which cannot join itself.
void Runtime::stop() {
  guard_.reset();
  io_->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

std::size_t Runtime::default_io_threads() {
  // An unknown count of 0 gives 2 threads, 16 processors give 8.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(kBlockingPoolThreads);  // lives until exit
  return *pool;
}

namespace detail {
void rethrow_as_join_error(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const AppError&) {
    // Caught first, so an AppError keeps its own type.
    throw;
  } catch (const std::exception& err) {
    throw task_join_error(err.what());
  } catch (...) {
    throw task_join_error("unknown error");
  }
}

std::exception_ptr as_join_error(std::exception_ptr e) {
  try {
    rethrow_as_join_error(std::move(e));
  } catch (...) {
    return std::current_exception();
  }
}
}  // namespace detail

}  // namespace tessara::core
