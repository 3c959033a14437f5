/*
 * Checks that callers locking the same key exclude one another while callers of different keys do
 * not, and that a key follows its guard when the guard is moved. Contention comes from real
 * threads, and timed waits on futures tell a lock call that is still waiting from one that got
 * through.
 */
#include "core/keyed_lock.h"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessara::core {
namespace {

using namespace std::chrono_literals;

TEST(KeyedLock, HoldersOfOneKeyTakeTurns) {
  KeyedLock lock;
  int counter = 0;  // not atomic: only exclusion keeps the count whole
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        const KeyedLock::Guard guard = lock.lock("same");
        const int seen = counter;
        // Yielding between the read and the write widens the window in which another thread could
        // read the same value and lose an increment.
        std::this_thread::yield();
        counter = seen + 1;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8 * 500);
}

TEST(KeyedLock, OtherKeysDoNotWaitAndAMovedGuardReleasesOnce) {
  KeyedLock lock;
  KeyedLock::Guard held = lock.lock("a");
  auto other = std::async(std::launch::async, [&] { return lock.lock("b").owns(); });
  ASSERT_EQ(other.wait_for(60s), std::future_status::ready) << "a lock of another key waited";
  EXPECT_TRUE(other.get());

  auto same = std::async(std::launch::async, [&] { lock.lock("a"); });
  KeyedLock::Guard moved = std::move(held);
  EXPECT_FALSE(held.owns());
  held.release();  // the moved-from guard holds nothing: the key stays taken
  EXPECT_EQ(same.wait_for(50ms), std::future_status::timeout);
  moved.release();
  ASSERT_EQ(same.wait_for(60s), std::future_status::ready) << "the key was not given back";
  EXPECT_FALSE(moved.owns());
}

}  // namespace
}  // namespace tessara::core
