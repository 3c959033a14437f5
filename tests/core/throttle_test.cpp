#include "core/throttle.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tessara::core {
namespace {

using namespace std::chrono_literals;

std::string key(int i) { return fmt::format("k{}", i); }

TEST(KeyedThrottle, OncePerIntervalAndKey) {
  KeyedThrottle::Clock::time_point now{};
  KeyedThrottle throttle(60s, [&] { return now; });
  EXPECT_TRUE(throttle.allow("a"));
  EXPECT_FALSE(throttle.allow("a"));
  EXPECT_TRUE(throttle.allow("b"));  // keys are independent
  now += 59s;
  EXPECT_FALSE(throttle.allow("a"));
  now += 1s;
  EXPECT_TRUE(throttle.allow("a"));  // a full interval after the last pass
  EXPECT_FALSE(throttle.allow("a"));
  EXPECT_TRUE(throttle.allow("b"));
}

TEST(KeyedThrottle, ManyKeysArePrunedWithoutLosingTheirState) {
  KeyedThrottle::Clock::time_point now{};
  KeyedThrottle throttle(60s, [&] { return now; });
  for (int i = 0; i < 3000; ++i) EXPECT_TRUE(throttle.allow(key(i)));
  // Pruning drops only keys whose interval is over: recent ones still hold.
  for (int i = 0; i < 3000; ++i) EXPECT_FALSE(throttle.allow(key(i))) << i;
  now += 60s;
  for (int i = 0; i < 3000; ++i) EXPECT_TRUE(throttle.allow(key(i))) << i;
}

}  // namespace
}  // namespace tessara::core
