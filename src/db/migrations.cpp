/*
 * Brings one database up to its list's newest version. The caller's list is walked in order, a
 * counter gives each entry its version, and entries at or below the stored maximum are passed
 * over. The script and its schema_version row share a transaction, so a crash leaves both or
 * neither. A database error leads to a rollback, after which the run either records the version
 * and goes on or stops with that error.
 */
#include "db/migrations.h"

#include <cstdint>

#include <fmt/core.h>
#include <sqlite3.h>

#include "core/log.h"

namespace tessara::db {
namespace {

constexpr std::string_view kMigrationsTarget = "tessara_lib::db::migrations";

bool tolerated(const std::string& error) {
  return error.find("duplicate column name") != std::string::npos ||
         error.find("already exists") != std::string::npos;
}

// Foreign keys off for the life of the guard; back on afterwards, once no transaction is open.
class ForeignKeysOff {
 public:
  explicit ForeignKeysOff(Connection& conn, bool active) : conn_(conn), active_(active) {
    if (active_) conn_.exec("PRAGMA foreign_keys = OFF;");
  }
  ~ForeignKeysOff() {
    if (!active_) return;
    try {
      conn_.exec("PRAGMA foreign_keys = ON;");
    } catch (const DbError& e) {
      core::log::error(kMigrationsTarget, "[Migration] Could not turn foreign keys back on: {}", e.sqlite_message());
    }
  }
  ForeignKeysOff(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;

 private:
  Connection& conn_;
  bool active_;
};

// Throws when a rebuilt table left a reference without its row.
void require_foreign_keys_intact(Connection& conn) {
  // Each result row is one violation: column 0 names the referring table, column 2 the table it
  // refers to. Only the first row is reported.
  auto st = conn.prepare("PRAGMA foreign_key_check");
  if (st.step())
    throw DbError(SQLITE_CONSTRAINT_FOREIGNKEY,
                  "foreign key check failed: table " + st.get<std::string>(0) + " refers to missing " +
                      st.get<std::string>(2) + " rows");
}

}  // namespace

void run_migrations(Connection& conn, std::span<const Migration> migrations) {
  conn.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY)");
  std::int64_t current = 0;
  try {
    current = conn.query_one<std::int64_t>("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  } catch (const DbError&) {
    current = 0;
  }

  // Skipped entries are counted too, so inserting or reordering entries renumbers the later ones.
  // With current = 3 and five entries, 1 to 3 are skipped and 4 and 5 run.
  std::int64_t version = 0;
  for (const Migration& m : migrations) {
    ++version;
    if (version <= current) continue;
    core::log::info(kMigrationsTarget, "[Migration] Applying v{}: {}", version, m.description);
    ForeignKeysOff fk_guard(conn, m.foreign_keys_off);
    try {
      if (m.foreign_keys_off) {
        conn.exec(fmt::format("BEGIN;\n{}\nINSERT INTO schema_version (version) VALUES ({});", m.sql, version));
        require_foreign_keys_intact(conn);
        conn.exec("COMMIT;");
      } else {
        // The newline after the script keeps a trailing -- comment from swallowing the INSERT. The
        // script must end its last statement with a semicolon.
        conn.exec(fmt::format("BEGIN;\n{}\nINSERT INTO schema_version (version) VALUES ({});\nCOMMIT;", m.sql, version));
      }
      core::log::info(kMigrationsTarget, "[Migration] v{} applied successfully", version);
    } catch (const DbError& e) {
      if (tolerated(e.sqlite_message())) {
        core::log::info(kMigrationsTarget, "[Migration] v{} skipped (already applied): {}", version, e.sqlite_message());
        conn.exec("ROLLBACK;");
        // Has to follow the ROLLBACK, which would otherwise undo this row as well.
        conn.execute("INSERT OR IGNORE INTO schema_version (version) VALUES (?1)", version);
        continue;
      }
      // SQLite may already have ended the transaction itself, which makes ROLLBACK fail.
      // Swallowing that lets the throw below pass on the migration's own error.
      try {
        conn.exec("ROLLBACK;");
      } catch (const DbError&) {
      }
      core::log::error(kMigrationsTarget, "[Migration] v{} failed: {}", version, e.sqlite_message());
      throw;
    }
  }
}

}  // namespace tessara::db
