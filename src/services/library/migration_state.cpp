/*
 * Turns a MigrationState into the JSON of the status and overview replies. Both builders share the
 * text functions and the optional-to-null helper, and differ in how they show a state without
 * progress. Neither takes a lock, so a caller passing the state of a MigrationSlot must hold its
 * lock for the whole call.
 */
#include "services/library/migration_state.h"

#include <nlohmann/json.hpp>

namespace tessara::services {

namespace {

// Takes any optional: its value when set, else an explicit JSON null, so the key is present either
// way.
nlohmann::json migration_state_optional_json(const auto& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::string_view migration_status_text(MigrationStatus status) {
  switch (status) {
    case MigrationStatus::Idle:
      return "idle";
    case MigrationStatus::Running:
      return "running";
    case MigrationStatus::Completed:
      return "completed";
    case MigrationStatus::Cancelled:
      return "cancelled";
  }
  // The switch has no default, so a compiler can warn when an enumerator is added without a text.
  // A value outside the enumerators reads as idle.
  return "idle";
}

std::string_view migration_direction_text(MigrationDirection direction) {
  return direction == MigrationDirection::ToMainDb ? "to_main_db" : "to_per_directory";
}

nlohmann::json migration_status_json(const MigrationState& state) {
  const MigrationProgress none;
  const MigrationProgress& p = state.progress ? *state.progress : none;
  nlohmann::json out = nlohmann::json::object();
  out["status"] = migration_status_text(state.status);
  out["total"] = p.total;
  out["completed"] = p.completed;
  out["current_directory"] = migration_state_optional_json(p.current_directory);
  out["current_directory_id"] = migration_state_optional_json(p.current_directory_id);
  out["directories_total"] = p.directories_total;
  out["directories_completed"] = p.directories_completed;
  out["errors"] = state.errors;
  out["started_at"] = migration_state_optional_json(state.started_at);
  out["completed_at"] = migration_state_optional_json(state.completed_at);
  return out;
}

nlohmann::json migration_overview_json(const MigrationState& state) {
  nlohmann::json out = nlohmann::json::object();
  out["status"] = migration_status_text(state.status);
  out["direction"] = migration_direction_text(state.direction);
  if (state.progress) {
    const MigrationProgress& p = *state.progress;
    out["progress"] = {{"total", p.total},
                       {"completed", p.completed},
                       {"current_directory", migration_state_optional_json(p.current_directory)},
                       {"current_directory_id", migration_state_optional_json(p.current_directory_id)},
                       {"directories_total", p.directories_total},
                       {"directories_completed", p.directories_completed}};
  } else {
    // No progress is null here, not an object of zeros as in migration_status_json.
    out["progress"] = nullptr;
  }
  out["errors"] = state.errors;
  out["started_at"] = migration_state_optional_json(state.started_at);
  out["completed_at"] = migration_state_optional_json(state.completed_at);
  return out;
}

}  // namespace tessara::services
