#pragma once
// Copying the catalogue rows of the primary library's watched directories from their own
// databases into library.db. Each image goes over with its file rows and tag links in one
// savepoint, and is recorded in the migration journal of library.db in that same transaction, so a
// crash leaves no image without its files or tags and clean-up knows exactly what a run inserted.
// Images share short transactions (about 100 ms) so imports of the running program are not held up.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/library.h"
#include "core/app_state.h"

namespace tessara::services {

inline constexpr std::string_view kMigrationLogTarget = "tessara_lib::routes::migration";

struct MigrationOptions {
  // How long one transaction of library.db may collect images before it commits.
  std::chrono::milliseconds batch_budget{100};
  // A pause before each image (0 in production; lets tests stop a run part-way).
  std::chrono::milliseconds image_delay{0};
};

// Production values, with the per-image pause taken from TESSARA_MIGRATION_IMAGE_DELAY_MS when set
// (for tests that stop the real program part-way through a run).
MigrationOptions migration_options_from_env();

// --- The journal in library.db (created on first use) ---
void ensure_migration_journal(db::Connection& main);
// A new run row; its id names the images the run inserts.
std::int64_t begin_journal_run(db::Connection& main);
void complete_journal_run(db::Connection& main, std::int64_t journal_run);
// Whether any run has reached its end.
bool has_completed_journal_run(db::Connection& main);

// --- Blocking steps of a run ---
// "SELECT id FROM watch_directories"; unreadable rows are left out. Throws DbError.
std::vector<std::int64_t> watch_directory_ids(db::Connection& main);
// Images over the directories' databases (repeated ids count again); ids without a database count
// 0 and get none created.
std::uint64_t count_directory_images(const db::LibraryContext& library, const std::vector<std::int64_t>& ids);

struct WatchDirectoryRow {
  std::string path;
  std::optional<std::string> name;
};
// The row's path and name; nothing when there is no row or anything fails.
std::optional<WatchDirectoryRow> lookup_watch_directory(const db::LibraryContext& library, std::int64_t id);
// `name`, else the last component of `path` (when it has one and it is valid UTF-8), else `path`.
std::string directory_display_name(const std::string& path, const std::optional<std::string>& name);

struct DirectoryMigrationResult {
  std::vector<std::string> errors;
  std::uint64_t migrated = 0;
  std::uint64_t skipped = 0;
};
// Copies one directory's images (with their files and tags) into library.db. A directory without
// a database copies nothing and reports no error. Throws only when library.db itself fails under a
// transaction (the uncommitted images roll back).
DirectoryMigrationResult migrate_directory(const db::LibraryContext& library, std::int64_t directory_id,
                                           const std::string& display_name, std::int64_t journal_run,
                                           const MigrationOptions& options = {});

// --- Start and stop ---
enum class MigrationStartKind { Full, Selective, Import };

// Fixes the directory ids, switches the state to running (the running test and the switch are one
// step under the write lock), emits "migration_started" and spawns the run on the caller's
// executor. Throws AppError with the start routes' texts.
boost::asio::awaitable<void> start_migration(std::shared_ptr<core::AppState> state, MigrationStartKind kind,
                                             std::vector<std::int64_t> requested_ids,
                                             MigrationOptions options = {});

// Marks a running migration cancelled and emits "migration_error"; false when none runs.
boost::asio::awaitable<bool> stop_migration(std::shared_ptr<core::AppState> state);

// Throws AppError::bad_request(`message`) while a migration runs.
boost::asio::awaitable<void> refuse_while_running(core::AppState& state, std::string message);

// The text of a caught failure: an AppError's message, else what().
std::string failure_text(const std::exception& e);

}  // namespace tessara::services
