#include "core/throttle.h"

#include <iterator>

namespace tessara::core {

namespace {
// Past this many keys, entries whose interval is over are dropped, so the map stays bounded.
constexpr std::size_t kPruneAbove = 1024;
}  // namespace

KeyedThrottle::KeyedThrottle(Clock::duration interval, std::function<Clock::time_point()> now)
    : interval_(interval), now_(std::move(now)) {}

bool KeyedThrottle::allow(const std::string& key) {
  const auto now = now_();
  std::lock_guard lk(mu_);
  auto [it, added] = last_.try_emplace(key, now);
  if (!added) {
    if (now - it->second < interval_) return false;
    it->second = now;
  }
  if (last_.size() > kPruneAbove)
    std::erase_if(last_, [&](const auto& e) { return e.first != key && now - e.second >= interval_; });
  return true;
}

}  // namespace tessara::core
