/*
 * Checks a limiter that admits a number of attempts per key within a sliding window and refuses
 * the rest with status 429 and a waiting time. Each test gives the limiter a clock it moves by
 * hand, so window edges are met exactly. Admitted attempts are remembered with their time, refused
 * ones are not, and the waiting time follows from the oldest one still inside the window. Keys
 * that have gone stale are swept out only when more than 1000 are held.
 */
#include "services/accounts/rate_limiter.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/app_error.h"

namespace tessara::services {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 10h);
  // The closure shares the time point, so a later advance is seen by a limiter that already holds
  // this function. It also keeps the value alive if the FakeClock goes first.
  RateLimiter::Clock fn() const {
    return [p = now] { return *p; };
  }
  void advance(std::chrono::steady_clock::duration d) const { *now += d; }
};

// The refusal's message, or nothing when the attempt was admitted.
std::optional<std::string> attempt(RateLimiter& limiter, const std::string& key, std::uint32_t max,
                                   std::uint64_t window) {
  // An exception other than AppError is not caught and fails the test, so nullopt really means
  // admitted.
  try {
    rate_limit_check(limiter, key, max, window);
    return std::nullopt;
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.status(), 429);
    return e.message();
  }
}

std::string refusal(int seconds) { return "Rate limit exceeded. Try again in " + std::to_string(seconds) + " seconds"; }

TEST(RateLimiter, SixthLoginIsRefusedWithTheWholeSecondsLeftPlusOne) {
  const struct {
    std::chrono::milliseconds since_first;
    int announced;
  } cases[] = {{3500ms, 897}, {100400ms, 800}, {100000ms, 801}, {899999ms, 1}};
  // The announced time is the whole seconds left plus one. After 3.5 s, 896.5 are left, cut to
  // 896, so 897; after exactly 100 s it is 800 + 1 = 801; 1 ms before the end it is 0 + 1.
  for (const auto& c : cases) {
    // A new clock and limiter for each row, so that the five admitted attempts start from an empty
    // list.
    FakeClock clock;
    RateLimiter limiter(clock.fn());
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(attempt(limiter, "login:10.0.0.1", 5, 900)) << i;
    clock.advance(c.since_first);
    EXPECT_EQ(attempt(limiter, "login:10.0.0.1", 5, 900), refusal(c.announced)) << c.since_first.count();
  }
}

TEST(RateLimiter, RefusalsAreNotRecordedAndOneMoreIsAdmittedAsTheOldestAgesOut) {
  FakeClock clock;
  RateLimiter limiter(clock.fn());
  const std::string key = "login:10.0.0.1";
  EXPECT_FALSE(attempt(limiter, key, 5, 900));  // t = 0
  clock.advance(10s);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(attempt(limiter, key, 5, 900));  // t = 10
  // Hammering while refused neither lengthens the lock-out nor fills the list.
  for (int i = 0; i < 20; ++i) {
    clock.advance(1s);
    // The oldest attempt is at t = 0 and the time is now 10 + (i + 1), so the first refusal says
    // 890 and the last 871.
    EXPECT_EQ(attempt(limiter, key, 5, 900), refusal(900 - 10 - (i + 1) + 1));
  }
  clock.advance(900s - 30s - 1ms);  // t = 899.999
  EXPECT_EQ(attempt(limiter, key, 5, 900), refusal(1));
  clock.advance(1ms);  // the first attempt is exactly 900 s old
  // An attempt aged exactly the window length no longer counts, so the window is open at its old
  // end.
  EXPECT_FALSE(attempt(limiter, key, 5, 900));
  // The four from t = 10 and the one just admitted fill the limit again; 10 s remain until the
  // four expire, plus one.
  EXPECT_EQ(attempt(limiter, key, 5, 900), refusal(11));  // the next four are 890 s old
  clock.advance(10s);
  // At t = 910 the four are gone but the attempt from t = 900 still counts, which leaves room for
  // four and not five.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(attempt(limiter, key, 5, 900)) << i;
  EXPECT_TRUE(attempt(limiter, key, 5, 900));
}

TEST(RateLimiter, KeysAreIndependentAndAFreshLimiterRemembersNothing) {
  FakeClock clock;
  auto limiter = std::make_unique<RateLimiter>(clock.fn());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(attempt(*limiter, "login:10.0.0.1", 5, 900));
  EXPECT_TRUE(attempt(*limiter, "login:10.0.0.1", 5, 900));
  EXPECT_FALSE(attempt(*limiter, "login:10.0.0.2", 5, 900));
  EXPECT_FALSE(attempt(*limiter, "login:10.0.0.1 ", 5, 900));  // byte-wise keys
  EXPECT_FALSE(attempt(*limiter, "device-pairing:create", 1, 60));
  EXPECT_TRUE(attempt(*limiter, "device-pairing:create", 1, 60));
  limiter = std::make_unique<RateLimiter>(clock.fn());  // a restart
  // The clock did not move, so it is the new object and not the passing of time that lets these
  // through.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(attempt(*limiter, "login:10.0.0.1", 5, 900));
}

TEST(RateLimiter, SweepJudgesEachKeyByItsOwnWindow) {
  FakeClock clock;
  RateLimiter limiter(clock.fn());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(attempt(limiter, "login:10.0.0.1", 5, 900));
  EXPECT_FALSE(attempt(limiter, "login:10.0.0.2", 5, 900));
  // 999 polling keys and the two login keys make 1001, one more than the number that is tolerated
  // without a sweep.
  for (int i = 0; i < 999; ++i) EXPECT_FALSE(attempt(limiter, "device-pairing:poll:old" + std::to_string(i), 180, 120));
  ASSERT_EQ(limiter.key_count(), 1001u);  // the 1001st key was admitted and swept nothing stale yet

  clock.advance(200s);  // pairing keys are stale, login keys still inside their 900 s window
  EXPECT_FALSE(attempt(limiter, "device-pairing:poll:new", 180, 120));
  // The 999 old polling keys are past their 120 s and go. Left are the two login keys, just 200 s
  // into their 900 s, and the new one.
  EXPECT_EQ(limiter.key_count(), 3u);
  // The sweep kept the attempts of this key too: 900 - 200 = 700 s left, plus one.
  EXPECT_EQ(attempt(limiter, "login:10.0.0.1", 5, 900), refusal(701));

  // No sweep while there are 1000 keys or fewer: stale keys stay.
  clock.advance(1000s);
  // Three keys are left over, so 997 more make exactly 1000. The three are stale by now but still
  // counted, because the threshold is not exceeded.
  for (int i = 0; i < 997; ++i) EXPECT_FALSE(attempt(limiter, "device-pairing:poll:b" + std::to_string(i), 180, 120));
  EXPECT_EQ(limiter.key_count(), 1000u);
  clock.advance(121s);
  EXPECT_FALSE(attempt(limiter, "login:10.0.0.3", 5, 900));  // 1001 keys: everything stale goes
  // The polling keys are 121 s old with a 120 s window, and the earlier ones are older still, so
  // just the key that set off the sweep remains.
  EXPECT_EQ(limiter.key_count(), 1u);
  // After removal the key starts over with its full five attempts.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(attempt(limiter, "login:10.0.0.1", 5, 900)) << i;
}

}  // namespace
}  // namespace tessara::services
