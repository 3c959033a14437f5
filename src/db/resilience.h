#pragma once
// Start-up probe of library.db: a read-only quick_check, confirmed once after a short pause; a
// database damaged twice in a row gets its -wal and -shm moved aside under dated names so SQLite
// rebuilds from the main file. The main file is never touched and nothing is deleted.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/time.h"
#include "db/sqlite.h"

namespace tessara::db {

enum class QuickCheckOutcome { Healthy = 0, Damaged = 1, Inconclusive = 2 };

// Read-only, URI names allowed, no internal mutex; never creates the file.
Connection open_db_readonly(const std::filesystem::path& file);
// "PRAGMA quick_check": "ok" is healthy; other text, SQLITE_CORRUPT or SQLITE_NOTADB is damage;
// anything else (busy, locked, I/O, no row, no text) is inconclusive.
QuickCheckOutcome run_quick_check(Connection& conn);

struct RecoveryOptions {
  std::chrono::milliseconds retry_delay{250};
  std::function<void(std::chrono::milliseconds)> sleep;  // default: this thread sleeps
  std::function<core::SystemTime()> now;                  // default: the system clock
  // One probe of the file; nothing when it cannot be opened. Default: open_db_readonly + run_quick_check.
  std::function<std::optional<QuickCheckOutcome>(const std::filesystem::path&)> probe;
};

// "{file name}.{kind}.damaged-{%Y%m%dT%H%M%SZ}.bak" beside the database.
std::filesystem::path quarantine_path(const std::filesystem::path& db, std::string_view kind, core::SystemTime at);

// Never throws; every outcome is silent or logged.
void recover_main_database(const std::filesystem::path& db, const RecoveryOptions& options = {});

}  // namespace tessara::db
