/*
 * Mounts the further libraries listed in the primary library's mounted_libraries table. The rows
 * are read in full first; each then passes through a file check, the open, a uuid comparison,
 * registration and a timestamp update. A failed check, open or registration is logged and ends
 * that row only, while an error from reading the list goes to the caller.
 */
#include "app/auto_mount.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "core/log.h"
#include "db/library.h"
#include "core/app_state.h"

namespace tessara::app {
namespace fs = std::filesystem;

namespace {
constexpr const char* kAutoMountTarget = "tessara_lib::server::state";
}

void auto_mount_libraries(core::AppState& state) {
  const db::LibraryHandle& primary = state.libraries->primary();
  std::vector<db::AutoMountRow> rows;
  {
    auto conn = primary->pool.get();
    auto st = conn->prepare("SELECT uuid, name, path FROM mounted_libraries WHERE auto_mount = 1 ORDER BY mount_order");
    rows = db::read_auto_mount_rows(st);
  }  // the connection goes back before any library is opened

  for (const auto& row : rows) {
    std::error_code ec;
    // symlink_status does not follow links, so a library.db that is itself a link is skipped just
    // like a missing one. With ec passed, an unreachable folder leads to the warning instead of an
    // exception.
    if (!fs::is_regular_file(fs::symlink_status(fs::path(row.path) / "library.db", ec))) {
      core::log::warn(kAutoMountTarget, "[Libraries] Skipping auto-mount for '{}' at {}: library.db is unavailable", row.name,
                      row.path);
      continue;
    }
    std::optional<db::LibraryContext> context;
    try {
      context.emplace(db::open_library(row.path, row.name));
    } catch (const core::AppError& e) {
      core::log::warn(kAutoMountTarget, "[Libraries] Failed to auto-mount library '{}' at {}: {}", row.name, row.path,
                      e.message());
      continue;
    }
    // A different uuid is only reported. The library is still registered with the uuid it carries,
    // and the timestamp below goes to the row under its listed uuid.
    if (context->uuid != row.uuid)
      core::log::warn(kAutoMountTarget, "[Libraries] UUID mismatch for '{}': expected {}, got {}", row.name, row.uuid,
                      context->uuid);
    try {
      // The context is moved away here, so the lines below take their names and paths from the
      // row.
      db::register_library(*state.libraries, std::move(*context));
    } catch (const core::AppError& e) {
      core::log::warn(kAutoMountTarget, "[Libraries] Failed to auto-mount library '{}' at {}: {}", row.name, row.path,
                      e.message());
      continue;
    }
    try {
      auto conn = primary->pool.get();
      conn->execute("UPDATE mounted_libraries SET last_mounted_at = datetime('now') WHERE uuid = ?1", row.uuid);
    } catch (const core::AppError&) {
      // The mount stands; only its timestamp is missing.
    }
    core::log::info(kAutoMountTarget, "[Libraries] Auto-mounted library '{}' from {}", row.name, row.path);
  }
}

}  // namespace tessara::app
