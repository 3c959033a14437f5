// One admitted rate_limit_check with 10 and with 10,000 live keys in the limiter. Above 1,000 keys
// every admitted check also counts the keys and walks the map for stale ones (none are stale here,
// so the map keeps its size): that walk is the price measured by the second figure.
//
//   BM_RateLimitCheck/10      a check among 10 keys (no sweep)
//   BM_RateLimitCheck/10000   a check among 10,000 keys (a sweep after each admission)
#include <benchmark/benchmark.h>

#include <string>

#include "services/accounts/rate_limiter.h"

namespace {

using namespace tessara;

void BM_RateLimitCheck(benchmark::State& state) {
  services::RateLimiter limiter;
  const auto keys = static_cast<int>(state.range(0));
  for (int i = 0; i < keys; ++i) services::rate_limit_check(limiter, "login:10.0." + std::to_string(i), 5, 900);
  // A zero window prunes the previous attempt, so every check is admitted and the list stays one
  // entry long (the sweep may drop and remake this key; the 10,000 login keys stay).
  std::uint64_t n = 0;
  for (auto _ : state) {
    services::rate_limit_check(limiter, "device-pairing:unauthenticated", 5, 0);
    ++n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_RateLimitCheck)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
