#pragma once
// Lets an event through at most once per interval and key: a log line about a lasting condition
// (a damaged file, a folder gone) is written once a minute, not on every request that meets it.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tessara::core {

class KeyedThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit KeyedThrottle(Clock::duration interval, std::function<Clock::time_point()> now = &Clock::now);

  // True when `key` was not let through within the last interval; the pass is recorded.
  bool allow(const std::string& key);

 private:
  const Clock::duration interval_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> last_;
};

}  // namespace tessara::core
