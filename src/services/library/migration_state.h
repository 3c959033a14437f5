#pragma once
// The one catalogue migration that may run, behind an awaitable read-write lock. In memory only:
// every launch starts idle. Writers hold the lock only for short in-memory steps.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/async_locks.h"

namespace tessara::services {

enum class MigrationStatus { Idle, Running, Completed, Cancelled };
enum class MigrationDirection { ToMainDb, ToPerDirectory };

std::string_view migration_status_text(MigrationStatus status);
std::string_view migration_direction_text(MigrationDirection direction);

struct MigrationProgress {
  std::optional<std::int64_t> current_directory_id;
  std::optional<std::string> current_directory;
  std::uint64_t total = 0;
  std::uint64_t completed = 0;
  std::uint64_t directories_total = 0;
  std::uint64_t directories_completed = 0;
};

struct MigrationState {
  MigrationStatus status = MigrationStatus::Idle;
  MigrationDirection direction = MigrationDirection::ToMainDb;
  std::optional<MigrationProgress> progress;
  std::vector<std::string> errors;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  // Raised by every start. A stopped run that is still finishing its directory compares it with
  // its own number and leaves a newer run's state alone.
  std::uint64_t run = 0;
};

// GET /status: the flat object (counters 0 and current directory null without progress).
nlohmann::json migration_status_json(const MigrationState& state);
// The state as the overview shows it, "progress" null or an object; without "current_mode".
nlohmann::json migration_overview_json(const MigrationState& state);

class MigrationSlot {
 public:
  core::AsyncRwLock& lock() { return lock_; }
  MigrationState& state() { return state_; }  // guarded by lock()

 private:
  core::AsyncRwLock lock_;
  MigrationState state_;
};

}  // namespace tessara::services
