/*
 * Checks the coroutine locks on a single-threaded io_context, so the order of events is repeatable
 * without sleeps. Each test but the failing-once one parks coroutines at a hand-operated gate.
 * Most steps follow one pattern: spawn, poll() until nothing more can move, check who got in, open
 * the gate, then run() to the end. The closures are named locals because a suspended coroutine
 * still reaches its captures through the closure object.
 */
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "core/sync.h"
#include "core/async_locks.h"

namespace tessara::core {
namespace {

namespace asio = boost::asio;

// A gate a test opens by hand: coroutines wait on it while holding a lock.
struct Gate {
  // Must be declared before start, whose initialiser reads the generation from it.
  core::Notifier n;
  // Taken once, when the gate is built, so everyone waits on the generation before open(). A
  // coroutine that arrives after the gate was opened therefore passes too, which the semaphore
  // test needs for its later workers.
  std::uint64_t start = n.generation();
  asio::awaitable<void> wait() { co_await n.wait(start); }
  void open() { n.notify_all(); }
};

TEST(AsyncMutex, SecondHolderWaitsForTheFirst) {
  asio::io_context io;
  core::AsyncMutex mu;
  Gate gate;
  std::vector<std::string> events;
  auto first = [&]() -> asio::awaitable<void> {
    auto g = co_await mu.lock();
    events.push_back("first in");
    co_await gate.wait();
    events.push_back("first out");
  };
  auto second = [&]() -> asio::awaitable<void> {
    auto g = co_await mu.lock();
    events.push_back("second in");
  };
  asio::co_spawn(io, first(), asio::detached);
  asio::co_spawn(io, second(), asio::detached);
  // poll() runs what is ready and returns without blocking: the first holder is now parked at the
  // gate, the second at the mutex.
  io.poll();
  EXPECT_EQ(events, (std::vector<std::string>{"first in"}));
  // Tried from outside any coroutine while the first holder is parked; the result is a guard that
  // owns nothing, not a wait.
  EXPECT_FALSE(mu.try_lock().owns_lock());
  gate.open();
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"first in", "first out", "second in"}));
  EXPECT_FALSE(mu.is_locked());
}

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterGoesBeforeNewReaders) {
  asio::io_context io;
  core::AsyncRwLock lock;
  Gate gate;
  std::vector<std::string> events;
  auto reader = [&](std::string name, bool hold) -> asio::awaitable<void> {
    auto g = co_await lock.lock_shared();
    events.push_back(name + " in");
    if (hold) co_await gate.wait();
    events.push_back(name + " out");
  };
  auto writer = [&]() -> asio::awaitable<void> {
    auto g = co_await lock.lock();
    events.push_back("writer in");
  };
  asio::co_spawn(io, reader("r1", true), asio::detached);
  asio::co_spawn(io, reader("r2", true), asio::detached);
  io.poll();
  EXPECT_EQ(events, (std::vector<std::string>{"r1 in", "r2 in"}));
  asio::co_spawn(io, writer(), asio::detached);
  // Only readers hold the lock at this point, so r3 could share it. It has to queue because a
  // writer is already waiting; otherwise a steady flow of readers could keep the writer out for
  // good.
  asio::co_spawn(io, reader("r3", false), asio::detached);
  io.poll();
  EXPECT_EQ(events.size(), 2u) << "writer or late reader got in while readers held the lock";
  gate.open();
  io.run();
  // Three readers log two events each and the writer one, which makes seven. Places 0 to 3 belong
  // to r1 and r2, so the writer is at 4 and r3 follows at 5. Asserting the size first keeps the
  // indexing within bounds.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[4], "writer in");
  EXPECT_EQ(events[5], "r3 in");
}

TEST(AsyncRwLock, CancelledWaitingWriterReleasesItsPlace) {
  // The lock and the gate are declared outside the inner block because the coroutine frames
  // destroyed with io release their guards and waiting places into them.
  core::AsyncRwLock lock;
  Gate gate;
  bool late_reader_in = false;
  {
    asio::io_context io;
    auto holder = [&]() -> asio::awaitable<void> {
      auto g = co_await lock.lock_shared();
      co_await gate.wait();
    };
    auto writer = [&]() -> asio::awaitable<void> { auto g = co_await lock.lock(); };
    asio::co_spawn(io, holder(), asio::detached);
    asio::co_spawn(io, writer(), asio::detached);
    io.poll();
  }  // io destroyed: both waiting coroutines are destroyed without ever resuming
  asio::io_context io2;
  auto reader = [&]() -> asio::awaitable<void> {
    auto g = co_await lock.lock_shared();
    late_reader_in = true;
  };
  asio::co_spawn(io2, reader(), asio::detached);
  // If the destroyed writer were still counted as waiting, this reader would queue behind it and
  // never get in.
  io2.run();
  EXPECT_TRUE(late_reader_in);
}

TEST(AsyncOnce, ConcurrentCallersRunTheBodyOnceAndWaitForIt) {
  asio::io_context io;
  core::AsyncOnce once;
  Gate gate;
  int runs = 0;
  std::vector<std::string> events;
  auto caller = [&](std::string name) -> asio::awaitable<void> {
    auto body = [&]() -> asio::awaitable<void> {
      ++runs;
      co_await gate.wait();
    };
    // The result tells the two callers apart: true for the one whose body ran, false for the one
    // that merely waited for that run to end.
    bool ran = co_await once.call_once(body);
    events.push_back(name + (ran ? " ran" : " waited"));
  };
  asio::co_spawn(io, caller("a"), asio::detached);
  asio::co_spawn(io, caller("b"), asio::detached);
  io.poll();
  EXPECT_TRUE(events.empty()) << "a caller returned before the clean-up ended";
  gate.open();
  io.run();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(events, (std::vector<std::string>{"a ran", "b waited"}));
  EXPECT_TRUE(once.is_done());
}

TEST(AsyncOnce, FailedRunLeavesTheCellForTheNextCaller) {
  asio::io_context io;
  core::AsyncOnce once;
  int runs = 0;
  bool threw = false, second_ran = false;
  auto go = [&]() -> asio::awaitable<void> {
    auto failing = [&]() -> asio::awaitable<void> {
      ++runs;
      throw std::runtime_error("x");
      // Not reached, but it makes the lambda a coroutine, so the exception comes out of the
      // co_await instead of the plain call.
      co_return;
    };
    try {
      co_await once.call_once(failing);
    } catch (const std::runtime_error&) {
      threw = true;
    }
    auto fine = [&]() -> asio::awaitable<void> {
      ++runs;
      co_return;
    };
    // The failed run must not count as done: this second body runs as well, which brings runs to
    // 2.
    second_ran = co_await once.call_once(fine);
  };
  asio::co_spawn(io, go(), asio::detached);
  io.run();
  EXPECT_TRUE(threw);
  EXPECT_TRUE(second_ran);
  EXPECT_EQ(runs, 2);
}

TEST(AsyncSemaphore, PermitsBoundTheHolders) {
  asio::io_context io;
  core::AsyncSemaphore sem(2);
  Gate gate;
  // Plain ints suffice, as one thread runs all the workers. max_inside keeps the peak, so an extra
  // holder let in after the gate opens would show even though inside has dropped again.
  int inside = 0, max_inside = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    auto p = co_await sem.acquire();
    ++inside;
    max_inside = std::max(max_inside, inside);
    co_await gate.wait();
    --inside;
  };
  // Five workers compete for two permits: two stop at the gate and three wait in acquire().
  for (int i = 0; i < 5; ++i) asio::co_spawn(io, worker(), asio::detached);
  io.poll();
  EXPECT_EQ(inside, 2);
  EXPECT_EQ(sem.available(), 0u);
  gate.open();
  io.run();
  EXPECT_EQ(max_inside, 2);
  EXPECT_EQ(sem.available(), 2u);
}

}  // namespace
}  // namespace tessara::core
