/*
 * Checks how wrong PINs lock an address out for a growing time. A pure function maps the failure
 * count to a duration, and the counter object applies it per address with a clock supplied by the
 * caller. The test moves that clock by hand, so the ends of the lock-outs are hit to the
 * millisecond without waiting.
 */
#include "services/accounts/pin_attempts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace tessara::services {
namespace {

using namespace std::chrono_literals;

TEST(PinAttempts, LockoutScheduleDoublesFromTheSixthFailureUpTo900Seconds) {
  // From the sixth failure on it is 15 * 2^(n - 6) seconds: 480 for 11, while 12 would give 960
  // and is capped at 900. The row for 1000 shows that a huge count stays at the cap.
  const std::pair<std::uint32_t, std::int64_t> table[] = {{1, 0},   {5, 0},   {6, 15},  {7, 30},  {8, 60},    {9, 120},
                                                          {10, 240}, {11, 480}, {12, 900}, {13, 900}, {1000, 900}};
  for (auto [failures, seconds] : table) EXPECT_EQ(PinAttempts::lockout_after(failures).count(), seconds) << failures;
}

TEST(PinAttempts, AddressesAreCountedApartAndClearedByARightPin) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1h);
  PinAttempts attempts([now] { return *now; });
  const auto a = boost::asio::ip::make_address("192.168.1.2");
  const auto mapped = boost::asio::ip::make_address("::ffff:192.168.1.2");
  for (int i = 0; i < 5; ++i) attempts.record_pin_failure(a);
  EXPECT_FALSE(attempts.locked_out_for(a));
  attempts.record_pin_failure(a);
  // The answer is the whole seconds left plus one: 15 + 1 here, and 0 + 1 when 1 ms remains.
  EXPECT_EQ(attempts.locked_out_for(a), 16u);
  EXPECT_FALSE(attempts.locked_out_for(mapped));  // another key
  *now += 14999ms;
  EXPECT_EQ(attempts.locked_out_for(a), 1u);
  *now += 1ms;
  EXPECT_FALSE(attempts.locked_out_for(a));
  attempts.record_pin_failure(a);
  // The count outlived the expired lock-out: this is failure seven, so 30 + 1.
  EXPECT_EQ(attempts.locked_out_for(a), 31u);
  attempts.clear_pin_failures(a);
  EXPECT_FALSE(attempts.locked_out_for(a));
  for (int i = 0; i < 5; ++i) attempts.record_pin_failure(a);
  // Five failures are free again, so clearing reset the count and not just the lock.
  EXPECT_FALSE(attempts.locked_out_for(a));
}

}  // namespace
}  // namespace tessara::services
