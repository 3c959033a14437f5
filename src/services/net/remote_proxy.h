#pragma once
// The upstream of the /remote proxy, set and cleared by the desktop; none at start.
#include <memory>
#include <optional>
#include <string>

#include "core/async_locks.h"

namespace tessara::services {

// Each text exactly as the desktop passed it: nothing is trimmed or validated.
struct RemoteProxyTarget {
  std::string url;                          // primary base URL, the request path is appended
  std::optional<std::string> fallback_url;  // a second base URL of the same server
  std::optional<std::string> token;         // presented upstream as a bearer credential
};

class RemoteProxy {
 public:
  core::AsyncRwLock& lock() { return lock_; }
  std::shared_ptr<RemoteProxyTarget>& target() { return target_; }  // guarded by lock(); null = none

 private:
  core::AsyncRwLock lock_;
  std::shared_ptr<RemoteProxyTarget> target_;
};

}  // namespace tessara::services
