#pragma once
// The one casting session, behind an awaitable read-write lock. The casting routes add the device
// and media they track; at start the status is "idle" and nothing else is set.
#include <string>

#include "core/async_locks.h"

namespace tessara::services {

struct CastState {
  std::string status = "idle";
};

class CastSession {
 public:
  core::AsyncRwLock& lock() { return lock_; }
  CastState& state() { return state_; }  // guarded by lock()

 private:
  core::AsyncRwLock lock_;
  CastState state_;
};

}  // namespace tessara::services
