/*
 * Checks the short text forms of durations, optional values and decimals against fixed tables.
 */
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/debug_text.h"

namespace tessara::core {
namespace {

using namespace std::chrono_literals;

TEST(DebugTexts, DurationsOptionsAndDecimals) {
  using std::chrono::nanoseconds;
  // The largest unit that gives at least 1 is chosen and trailing zeros are dropped: 10250ms is
  // "10.25s", 1500ns is "1.5µs". Zero falls to nanoseconds.
  const std::vector<std::pair<nanoseconds, std::string>> durations = {
      {30s, "30s"}, {2s, "2s"}, {1500us, "1.5ms"}, {nanoseconds(1'000'000'001), "1.000000001s"},
      {250ms, "250ms"}, {nanoseconds(1500), "1.5µs"}, {nanoseconds(7), "7ns"}, {nanoseconds(0), "0ns"},
      {10250ms, "10.25s"}};
  for (const auto& [d, text] : durations) EXPECT_EQ(debug_duration(d), text) << d.count();
  EXPECT_EQ(debug_option(1234), "Some(1234)");
  EXPECT_EQ(debug_option(std::nullopt), "None");
  // Very small and very large values are written out in digits, with no exponent, and whole
  // numbers get no ".0".
  const std::vector<std::pair<double, std::string>> decimals = {
      {0.35, "0.35"}, {1.0, "1"}, {0.75, "0.75"}, {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"}, {-2.5, "-2.5"}};
  for (const auto& [v, text] : decimals) EXPECT_EQ(plain_decimal(v), text);
}

}  // namespace
}  // namespace tessara::core
