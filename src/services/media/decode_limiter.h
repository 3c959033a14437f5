#pragma once
// One bound on the full decodes of user images that request handlers start (on-demand thumbnails,
// adjustments, previews): at most as many run at once as the machine has cores, since each holds
// large buffers and a processor for its whole run. Callers beyond that wait for a turn as parked
// coroutines, so waiting holds no blocking-pool thread and other requests keep being served.
#include <cstddef>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async_locks.h"
#include "core/runtime.h"

namespace tessara::services {

class DecodeLimiter {
 public:
  explicit DecodeLimiter(std::size_t permits) : limit_(permits ? permits : 1), permits_(limit_) {}
  DecodeLimiter(const DecodeLimiter&) = delete;
  DecodeLimiter& operator=(const DecodeLimiter&) = delete;

  // Waits for a turn, then runs `job` on the blocking pool; the turn ends with the job.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> run(F job) {
    core::AsyncSemaphore::Permit permit = co_await permits_.acquire();
    co_return co_await core::run_blocking(std::move(job));
  }

  std::size_t limit() const { return limit_; }
  std::size_t available() const { return permits_.available(); }

 private:
  std::size_t limit_;
  core::AsyncSemaphore permits_;
};

// The limiter every request handler shares: one permit per logical processor.
DecodeLimiter& request_decode_limiter();

}  // namespace tessara::services
