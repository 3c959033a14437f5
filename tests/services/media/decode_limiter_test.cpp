/*
 * Sends more coroutines through a limiter of two than the blocking pool has threads, and parks the
 * admitted jobs on a shared future. A probe must still get through the same pool meanwhile, which
 * shows that waiting coroutines suspend instead of occupying threads. Once the future is released,
 * the counters give the peak and the permits handed back.
 */
#include "services/media/decode_limiter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace tessara::services {
namespace {

namespace asio = boost::asio;

TEST(DecodeLimiter, RunsAtMostItsLimitWhileWaitersHoldNoPoolThread) {
  DecodeLimiter limiter(2);
  asio::io_context io;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> inside{0}, most_inside{0}, finished{0};

  auto job = [&] {
    const int now = ++inside;
    int seen = most_inside.load();
    // A failed exchange reloads seen, so the loop ends when this peak is stored or another job has
    // recorded one at least as high.
    while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
    }
    released.wait();
    --inside;
  };
  auto worker = [&]() -> asio::awaitable<void> {
    co_await limiter.run(job);
    ++finished;
  };
  // More waiters than the blocking pool has threads: were they holding threads, the probe below
  // would never get one.
  const int workers = static_cast<int>(core::kBlockingPoolThreads) + 8;
  for (int i = 0; i < workers; ++i) asio::co_spawn(io, worker(), asio::detached);
  std::promise<void> probed;
  auto probe_job = [] {};
  auto probe = [&]() -> asio::awaitable<void> {
    co_await core::run_blocking(probe_job);
    probed.set_value();
  };
  asio::co_spawn(io, probe(), asio::detached);
  std::thread runner([&] { io.run(); });

  const bool probe_ran = probed.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Released even when the probe timed out, and before any check: the parked jobs keep io.run()
  // from returning, so the join would hang.
  release.set_value();
  runner.join();
  EXPECT_TRUE(probe_ran);
  EXPECT_EQ(finished.load(), workers);
  EXPECT_LE(most_inside.load(), 2);
  EXPECT_EQ(limiter.available(), 2u);
}

}  // namespace
}  // namespace tessara::services
