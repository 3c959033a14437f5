#include "services/accounts/rate_limiter.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "core/app_error.h"

namespace tessara::services {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// True when no attempt is younger than `window`; an empty list counts as stale too.
bool all_stale(const std::vector<TimePoint>& attempts, std::chrono::steady_clock::duration window, TimePoint now) {
  return std::all_of(attempts.begin(), attempts.end(), [&](TimePoint t) { return now - t >= window; });
}

}  // namespace

RateLimiter::RateLimiter(Clock now) : now_(std::move(now)) {}

RateLimiter::Shard& RateLimiter::shard_for(std::string_view key) {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

std::size_t RateLimiter::key_count() const {
  std::size_t n = 0;
  for (const auto& s : shards_) {
    std::shared_lock lock(s.mu);
    n += s.keys.size();
  }
  return n;
}

void RateLimiter::check(std::string_view key, std::uint32_t max_attempts, std::uint64_t window_seconds) {
  admit(key, max_attempts, window_seconds, true);
}

void RateLimiter::check_unrecorded(std::string_view key, std::uint32_t max_attempts, std::uint64_t window_seconds) {
  admit(key, max_attempts, window_seconds, false);
}

void RateLimiter::record(std::string_view key, std::uint64_t window_seconds) {
  admit(key, std::numeric_limits<std::uint32_t>::max(), window_seconds, true);
}

void RateLimiter::admit(std::string_view key, std::uint32_t max_attempts, std::uint64_t window_seconds, bool record) {
  const TimePoint now = now_();
  const auto window = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::seconds(static_cast<std::chrono::seconds::rep>(window_seconds)));
  {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mu);
    Entry& entry = shard.keys[std::string(key)];
    entry.window = window;
    std::erase_if(entry.attempts, [&](TimePoint t) { return now - t >= window; });
    if (entry.attempts.size() >= max_attempts) {
      // The oldest admitted attempt is younger than the window, so the rest is positive; refused
      // attempts are not recorded and do not move it.
      const auto remaining = window - (now - entry.attempts.front());
      const auto whole = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
      throw core::AppError::too_many_requests("Rate limit exceeded. Try again in " + std::to_string(whole + 1) +
                                              " seconds");
    }
    if (!record) {
      // A look only: a key that was not there before is not kept.
      if (entry.attempts.empty()) shard.keys.erase(std::string(key));
      return;
    }
    entry.attempts.push_back(now);
  }
  if (key_count() > kSweepAbove) sweep();
}

// Each key is judged by its own window, so a short-window check never drops a login key that is
// still inside its 900 s window. A key is re-checked under the write lock: an attempt admitted
// between the walk and the removal keeps its key.
void RateLimiter::sweep() {
  const TimePoint now = now_();
  std::vector<std::pair<Shard*, std::string>> stale;
  for (auto& s : shards_) {
    std::shared_lock lock(s.mu);
    for (const auto& [k, e] : s.keys)
      if (all_stale(e.attempts, e.window, now)) stale.emplace_back(&s, k);
  }
  for (auto& [s, k] : stale) {
    std::unique_lock lock(s->mu);
    auto it = s->keys.find(k);
    if (it != s->keys.end() && all_stale(it->second.attempts, it->second.window, now)) s->keys.erase(it);
  }
}

void rate_limit_check(RateLimiter& limiter, std::string_view key, std::uint32_t max_attempts,
                      std::uint64_t window_seconds) {
  limiter.check(key, max_attempts, window_seconds);
}

}  // namespace tessara::services
