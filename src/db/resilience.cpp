/*
 * Checks a database file for damage and, when two probes agree on it, renames its WAL sidecars so
 * that the next open starts from the main file alone. Each probe yields healthy, damaged,
 * inconclusive or nothing, and only damaged followed by damaged leads to a rename. The default
 * probe opens and closes its own connection, so it holds none during the pause or the renames.
 * Probe, pause and clock can be replaced through the options.
 */
#include "db/resilience.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include <sqlite3.h>
#include <sys/stat.h>

#include "core/app_error.h"
#include "core/log.h"
#include "core/text.h"

namespace tessara::db {
namespace {

constexpr std::string_view kResilienceTarget = "tessara_lib::db::resilience";
constexpr std::string_view kStartupTarget = "tessara_lib";

bool metadata_readable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Nothing means the file could not be opened. Errors during the check itself come back as an
// outcome from run_quick_check.
std::optional<QuickCheckOutcome> default_probe(const std::filesystem::path& db) {
  std::optional<Connection> conn;
  try {
    conn.emplace(open_db_readonly(db));
  } catch (const DbError&) {
    return std::nullopt;
  }
  return run_quick_check(*conn);  // the connection closes on return
}

}  // namespace

Connection open_db_readonly(const std::filesystem::path& file) { return Connection::open(file, OpenMode::ReadOnly); }

QuickCheckOutcome run_quick_check(Connection& conn) {
  try {
    auto st = conn.prepare("PRAGMA quick_check");
    if (!st.step()) return QuickCheckOutcome::Inconclusive;
    if (st.column_type(0) != ColumnType::Text) return QuickCheckOutcome::Inconclusive;
    // A sound database gives the single row "ok"; otherwise rows describe problems, so the first
    // row is enough to decide.
    return st.text_view(0) == "ok" ? QuickCheckOutcome::Healthy : QuickCheckOutcome::Damaged;
  } catch (const DbError& e) {
    if (e.primary_code() == SQLITE_CORRUPT || e.primary_code() == SQLITE_NOTADB) return QuickCheckOutcome::Damaged;
    return QuickCheckOutcome::Inconclusive;
  }
}

std::filesystem::path quarantine_path(const std::filesystem::path& db, std::string_view kind, core::SystemTime at) {
  std::string name = db.filename().native();
  // The name goes into a path that is also logged as text, so an empty or non-UTF-8 one is
  // replaced by a fixed name.
  if (name.empty() || !core::is_valid_utf8(name)) name = "library.db";
  return db.parent_path() / (name + "." + std::string(kind) + ".damaged-" + core::compact_utc_stamp(at) + ".bak");
}

void recover_main_database(const std::filesystem::path& db, const RecoveryOptions& options) {
  auto probe = options.probe ? options.probe : default_probe;
  const std::string shown = db.string();

  if (!metadata_readable(db)) return;
  auto first = probe(db);
  // An unopenable or inconclusive first probe ends here like a healthy one, without the pause.
  if (!first || *first != QuickCheckOutcome::Damaged) return;

  if (options.sleep)
    options.sleep(options.retry_delay);
  else
    std::this_thread::sleep_for(options.retry_delay);

  auto second = probe(db);
  // The WAL can hold committed transactions not yet copied into the main file, and moving it drops
  // them from the database. Doubt therefore leaves it in place.
  if (!second || *second == QuickCheckOutcome::Inconclusive) {
    core::log::warn(kResilienceTarget, "[DbResilience] {} could not be re-probed; leaving sidecars in place", shown);
    return;
  }
  if (*second == QuickCheckOutcome::Healthy) {
    core::log::info(kResilienceTarget, "[DbResilience] Transient quick_check failure cleared for {}", shown);
    return;
  }

  // Read once so that both sidecars carry the same stamp and can be matched later.
  const core::SystemTime at = options.now ? options.now() : core::now_utc();
  bool moved = false;
  for (const char* kind : {"wal", "shm"}) {
    auto source = db;
    // Turns library.db into library.db-wal. This equals SQLite's sidecar name only when the
    // database name ends in .db.
    source.replace_extension(std::string(".db-") + kind);
    if (!metadata_readable(source)) continue;
    auto target = quarantine_path(db, kind, at);
    // Source and target share a folder, so this is a plain rename without copying. A failure is
    // logged and the other sidecar is still tried.
    if (std::rename(source.c_str(), target.c_str()) == 0) {
      moved = true;
      core::log::error(kResilienceTarget, "[DbResilience] {} reports damage; quarantined {} to {}", shown, kind, target.string());
    } else {
      core::log::error(kResilienceTarget, "[DbResilience] Could not quarantine {} sidecar {}: {}", shown, kind,
                       core::os_error_text(errno));
    }
  }
  if (moved)
    core::log::warn(kStartupTarget, "[Startup] Main database sidecars were quarantined; SQLite will rebuild from the main file");
}

}  // namespace tessara::db
