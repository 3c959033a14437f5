#include "db/migrations.h"

#include <cstdint>

#include <fmt/core.h>

#include "core/log.h"

namespace tessara::db {
namespace {

constexpr std::string_view kTarget = "tessara_lib::db::migrations";

bool tolerated(const std::string& error) {
  return error.find("duplicate column name") != std::string::npos ||
         error.find("already exists") != std::string::npos;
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

  std::int64_t version = 0;
  for (const Migration& m : migrations) {
    ++version;
    if (version <= current) continue;
    core::log::info(kTarget, "[Migration] Applying v{}: {}", version, m.description);
    try {
      conn.exec(fmt::format("BEGIN;\n{}\nINSERT INTO schema_version (version) VALUES ({});\nCOMMIT;", m.sql, version));
      core::log::info(kTarget, "[Migration] v{} applied successfully", version);
    } catch (const DbError& e) {
      if (tolerated(e.sqlite_message())) {
        core::log::info(kTarget, "[Migration] v{} skipped (already applied): {}", version, e.sqlite_message());
        conn.exec("ROLLBACK;");
        conn.execute("INSERT OR IGNORE INTO schema_version (version) VALUES (?1)", version);
        continue;
      }
      try {
        conn.exec("ROLLBACK;");
      } catch (const DbError&) {
      }
      core::log::error(kTarget, "[Migration] v{} failed: {}", version, e.sqlite_message());
      throw;
    }
  }
}

}  // namespace tessara::db
