#pragma once
// Admitted attempts per key (login, pairing, ...) in a sliding window, in memory only. The limiter
// holds no limits of its own: each check names its maximum and window. The map is sharded so that
// checks of unrelated keys do not wait for each other.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessara::services {

class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Above this many keys, every admitted check sweeps out the keys with no recent attempt.
  static constexpr std::size_t kSweepAbove = 1000;

  explicit RateLimiter(Clock now = [] { return std::chrono::steady_clock::now(); });
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Records an attempt under `key` when fewer than `max_attempts` were admitted in the last
  // `window_seconds`; otherwise throws 429 "Rate limit exceeded. Try again in {} seconds".
  void check(std::string_view key, std::uint32_t max_attempts, std::uint64_t window_seconds);

  // The same refusal as check, but an admitted attempt is not recorded: for limits that count
  // only some outcomes (failed logins), which are then recorded with record().
  void check_unrecorded(std::string_view key, std::uint32_t max_attempts, std::uint64_t window_seconds);
  void record(std::string_view key, std::uint64_t window_seconds);

  std::size_t key_count() const;

 private:
  struct Entry {
    std::vector<std::chrono::steady_clock::time_point> attempts;  // oldest first
    std::chrono::steady_clock::duration window{};                 // the window the key is checked with
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, Entry> keys;
  };
  static constexpr std::size_t kShards = 16;

  Shard& shard_for(std::string_view key);
  void admit(std::string_view key, std::uint32_t max_attempts, std::uint64_t window_seconds, bool record);
  void sweep();

  Clock now_;
  std::array<Shard, kShards> shards_;
};

// The check every limited route makes before it touches its data.
void rate_limit_check(RateLimiter& limiter, std::string_view key, std::uint32_t max_attempts,
                      std::uint64_t window_seconds);

}  // namespace tessara::services
