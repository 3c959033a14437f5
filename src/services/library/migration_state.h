#pragma once
// The one catalogue migration that may run, behind an awaitable read-write lock. The migration
// routes fill in what a running migration tracks; at start none runs.
#include "core/async_locks.h"

namespace tessara::services {

struct MigrationState {
  bool running = false;
};

class MigrationSlot {
 public:
  core::AsyncRwLock& lock() { return lock_; }
  MigrationState& state() { return state_; }  // guarded by lock()

 private:
  core::AsyncRwLock lock_;
  MigrationState state_;
};

}  // namespace tessara::services
