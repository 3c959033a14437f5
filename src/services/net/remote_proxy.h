#pragma once
// The upstream of the /remote proxy, set and cleared by the desktop; none at start.
#include <memory>

#include "core/async_locks.h"

namespace tessara::services {

struct RemoteProxyTarget;

class RemoteProxy {
 public:
  core::AsyncRwLock& lock() { return lock_; }
  std::shared_ptr<RemoteProxyTarget>& target() { return target_; }  // guarded by lock(); null = none

 private:
  core::AsyncRwLock lock_;
  std::shared_ptr<RemoteProxyTarget> target_;
};

}  // namespace tessara::services
