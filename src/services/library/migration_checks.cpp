/*
 * Answers, in JSON, whether the watched directories' own databases can be migrated, whether
 * library.db holds what they hold, and whether they may be deleted. The functions borrow
 * connections from library.pool for library.db and reach the directory databases through
 * library.directory_dbs. No state is kept in memory between calls: what ties them to an earlier
 * run is the journal in library.db, which cleanup_migration works through and
 * delete_migration_source consults. The deletion calls verify_migration itself, so both rest on
 * the same test of a complete copy.
 */
#include "services/library/migration_checks.h"

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/app_error.h"
#include "core/log.h"
#include "db/directory_db.h"
#include "services/library/catalogue_migration.h"

namespace tessara::services {

namespace {

using Json = nlohmann::json;

// A count or sum query of the maintenance routes: 0 when it fails.
std::int64_t migration_checks_count_or_zero(db::Connection& conn, std::string_view sql) {
  try {
    return conn.query_one<std::int64_t>(sql);
  } catch (const std::exception&) {
    return 0;
  }
}

// Follows links, so a dangling link is absent. A failing lookup, such as a parent folder that may
// not be searched, also gives false, and validate_migration then reports the path instead of
// throwing.
bool path_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// Row counts of one database. verify_migration also starts from a zeroed one to add up the
// directories.
struct TableCounts {
  std::int64_t images = 0, files = 0, tags = 0;
  Json json() const { return {{"images", images}, {"files", files}, {"tags", tags}}; }
};

// Each table has its own query, so one that cannot be read shows 0 without disturbing the other
// two counts.
TableCounts table_counts(db::Connection& conn) {
  return {migration_checks_count_or_zero(conn, "SELECT COUNT(*) FROM images"), migration_checks_count_or_zero(conn, "SELECT COUNT(*) FROM image_files"),
          migration_checks_count_or_zero(conn, "SELECT COUNT(*) FROM image_tags")};
}

// Whether every row of `source_sql` (one or two columns) is found by `probe_sql` in library.db. A
// query that fails counts as a mismatch: what cannot be read cannot be shown to be copied.
bool all_present(db::Connection& dir, db::Connection& main, std::string_view source_sql, std::string_view probe_sql,
                 int columns) {
  // Stops at the first source row that the probe does not find. A source without rows is fully
  // present, so an empty table passes.
  try {
    auto rows = dir.prepare(source_sql);
    auto probe = main.prepare(probe_sql);
    while (rows.step()) {
      // SQLite refuses new bindings on a statement that was stepped and not reset, so the reset
      // has to come before the bind.
      probe.reset();
      // Result columns count from 0 and parameters from 1: with two columns, column 0 goes to ?1
      // and column 1 to ?2. A NULL never satisfies the probe's "=", so a row holding one counts as
      // absent.
      for (int c = 0; c < columns; ++c) probe.bind(c + 1, rows.get<db::SqlValue>(c));
      if (!probe.step()) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Chooses the directory ids first, then looks at each directory and collects problems as text, so
// one reply names all that were found. "valid" is simply an empty error list. The totals cover the
// directories whose database could be opened.
Json validate_migration(const db::LibraryContext& library, MigrationCheckKind kind,
                        const std::vector<std::int64_t>& requested_ids) {
  auto main = library.pool.get();
  // For requests that leave no directory to check. This reply has no "directory_count", unlike the
  // full one at the end.
  auto early = [](const char* error) {
    return Json{{"valid", false}, {"errors", Json::array({error})}, {"estimated_size", 0}, {"image_count", 0}};
  };
  std::vector<std::int64_t> ids;
  if (kind == MigrationCheckKind::Selective) {
    if (requested_ids.empty()) return early("Selective mode requires at least one directory_id");
    ids = requested_ids;
  } else if (kind == MigrationCheckKind::Import && !requested_ids.empty()) {
    ids = requested_ids;
  } else {
    // Reached by Full, which ignores requested_ids, and by Import without ids: both take every
    // watched directory.
    ids = watch_directory_ids(*main);
    if (ids.empty()) {
      return early(kind == MigrationCheckKind::Import ? "No directories found to import" : "No directories found to migrate");
    }
  }

  std::vector<std::string> errors;
  std::int64_t images = 0, bytes = 0;
  for (const std::int64_t id : ids) {
    // Stays empty both for an unknown id and for a query that failed, so the two get the same "not
    // found" message.
    std::optional<WatchDirectoryRow> row;
    try {
      auto st = main->prepare_cached("SELECT path, name FROM watch_directories WHERE id = ?1");
      st.bind(1, id);
      if (st.step()) row = WatchDirectoryRow{st.get<std::string>(0), st.get<std::optional<std::string>>(1)};
    } catch (const std::exception&) {
    }
    if (!row) {
      errors.push_back(fmt::format("Directory ID {} not found in database", id));
      continue;
    }
    const std::string name = kind == MigrationCheckKind::Import ? directory_display_name(row->path, row->name)
                                                                : row->name.value_or(row->path);
    // A missing folder is an error but does not end the check of this directory: its database may
    // still be there, and its images and bytes still join the totals.
    if (!path_exists(row->path)) errors.push_back(fmt::format("Directory '{}' path does not exist: {}", name, row->path));
    // Asked before the pool is requested, so a directory without a database is reported as such
    // and not as a pool or connection failure.
    if (!db::directory_db_exists(library.directory_dbs.directories(), id)) {
      errors.push_back(fmt::format("Directory '{}' (id={}) has no per-directory database", name, id));
      continue;
    }
    // Pool and connection are opened in separate steps so that each failure gets its own message.
    // They are optionals because they must outlive the try blocks that fill them.
    std::optional<db::DbPool> pool;
    try {
      pool.emplace(db::directory_db_pool(library.directory_dbs, id));
    } catch (const std::exception& e) {
      errors.push_back(fmt::format("Directory '{}' DB pool creation failed: {}", name, failure_text(e)));
      continue;
    }
    std::optional<db::PooledConnection> conn;
    try {
      conn.emplace(pool->get());
    } catch (const std::exception& e) {
      errors.push_back(fmt::format("Directory '{}' DB connection failed: {}", name, failure_text(e)));
      continue;
    }
    const std::int64_t count = migration_checks_count_or_zero(**conn, "SELECT COUNT(*) FROM images");
    const std::int64_t size = migration_checks_count_or_zero(**conn, "SELECT COALESCE(SUM(file_size), 0) FROM images");
    // Import leaves out the file sample. The other kinds test up to five files that the database
    // believes to exist: if two of five are gone, the message says "2 of 5 sampled files are
    // inaccessible" and the migration is not valid.
    if (kind != MigrationCheckKind::Import) {
      auto sample = (*conn)->prepare("SELECT original_path FROM image_files WHERE file_exists = 1 LIMIT 5");
      int sampled = 0, inaccessible = 0;
      for (;;) {
        try {
          if (!sample.step()) break;
          const std::string path = sample.get<std::string>(0);
          ++sampled;
          if (!path_exists(path)) ++inaccessible;
        } catch (const std::exception&) {
          // A row that cannot be read ends the sampling; the files tested up to then still count.
          break;
        }
      }
      if (inaccessible > 0) {
        errors.push_back(
            fmt::format("Directory '{}': {} of {} sampled files are inaccessible", name, inaccessible, sampled));
      }
    }
    images += count;
    bytes += size;
  }
  return Json{{"valid", errors.empty()},
              {"errors", errors},
              {"estimated_size", bytes},
              {"image_count", images},
              {"directory_count", ids.size()}};
}

// The verdict rests on presence, not on equal counts. An image held by two directories adds 2 to
// the directory sum but may be one row in library.db, so the counts are there for display and
// all_present decides.
Json verify_migration(const db::LibraryContext& library) {
  auto main = library.pool.get();
  const TableCounts main_counts = table_counts(*main);
  TableCounts sums;
  Json details = Json::array();
  bool images_match = true, files_match = true, tags_match = true;
  for (const std::int64_t id : db::list_directory_db_ids(library.directory_dbs.directories())) {
    std::optional<db::PooledConnection> conn;
    try {
      conn.emplace(db::directory_db_pool(library.directory_dbs, id).get());
    } catch (const std::exception&) {
      continue;
    }
    const TableCounts c = table_counts(**conn);
    details.push_back({{"directory_id", id}, {"images", c.images}, {"files", c.files}, {"tags", c.tags}});
    sums.images += c.images;
    sums.files += c.files;
    sums.tags += c.tags;
    // Once a match flag is false, && skips that comparison for the remaining directories, while
    // their counts are still gathered above.
    images_match = images_match && all_present(**conn, *main, "SELECT file_hash FROM images",
                                               "SELECT 1 FROM images WHERE file_hash = ?1", 1);
    files_match = files_match && all_present(**conn, *main, "SELECT original_path FROM image_files",
                                             "SELECT 1 FROM image_files WHERE original_path = ?1", 1);
    // Image ids belong to one database, so a tag link is compared by file hash and tag id, each
    // side joining its own images table.
    tags_match = tags_match &&
                 all_present(**conn, *main,
                             "SELECT i.file_hash, t.tag_id FROM image_tags t JOIN images i ON i.id = t.image_id",
                             "SELECT 1 FROM image_tags t JOIN images i ON i.id = t.image_id "
                             "WHERE i.file_hash = ?1 AND t.tag_id = ?2",
                             2);
  }
  return Json{{"verified", images_match && files_match && tags_match},
              {"main_db", main_counts.json()},
              {"directory_dbs", sums.json()},
              {"directory_details", details},
              {"images_match", images_match},
              {"files_match", files_match},
              {"tags_match", tags_match}};
}

Json cleanup_migration(const db::LibraryContext& library) {
  auto main = library.pool.get();
  // Makes sure the journal can be queried even if no migration has run; an empty one gives
  // "removed": 0.
  ensure_migration_journal(*main);
  // The ids are read in full and the statement is closed before any delete, so the loop does not
  // change a table it is still reading.
  std::vector<std::int64_t> journaled;
  {
    auto st = main->prepare("SELECT image_id FROM migration_journal ORDER BY image_id");
    while (st.step()) journaled.push_back(st.get<std::int64_t>(0));
  }
  std::int64_t removed = 0;
  for (const std::int64_t image_id : journaled) {
    // One transaction per image keeps its rows and its journal entry in step. If a later image
    // fails, the earlier ones stay removed and are off the journal, and a new call continues with
    // those left.
    db::Transaction tx(*main, db::Transaction::Mode::Immediate);
    // Tag and file rows go before the image, so no row points to a missing image at any step and
    // nothing depends on a cascade.
    main->execute("DELETE FROM image_tags WHERE image_id = ?1", image_id);
    main->execute("DELETE FROM image_files WHERE image_id = ?1", image_id);
    const std::int64_t gone = main->execute("DELETE FROM images WHERE id = ?1", image_id);
    main->execute("DELETE FROM migration_journal WHERE image_id = ?1", image_id);
    tx.commit();
    // Counts image rows, not journal entries. With images 4, 7 and 9 journaled and 7 already gone,
    // the result is 2, and all three entries leave the journal.
    removed += gone;
  }
  return Json{{"success", true},
              {"removed", removed},
              {"message", fmt::format("Cleaned up {} migrated records from main database", removed)}};
}

Json delete_migration_source(const db::LibraryContext& library) {
  const auto ids = db::list_directory_db_ids(library.directory_dbs.directories());
  // Without directory databases there is nothing to protect, so both conditions are skipped and
  // the reply is a success with 0 deleted.
  if (!ids.empty()) {
    {
      // The inner scope hands this connection back before verify_migration takes one from the same
      // pool.
      auto main = library.pool.get();
      if (!has_completed_journal_run(*main)) {
        throw core::AppError::bad_request("Cannot delete source data before a completed migration");
      }
    }
    if (!verify_migration(library).at("verified").get<bool>()) {
      throw core::AppError::bad_request("Cannot delete source data: verification failed");
    }
  }
  std::int64_t deleted = 0;
  std::vector<std::string> errors;
  // A failed deletion is noted and the loop goes on, so "deleted" and "errors" can both be filled.
  // The texts are joined with "; " into a single string, not an array.
  for (const std::int64_t id : ids) {
    try {
      db::delete_directory_db(library.directory_dbs, id);
      ++deleted;
      core::log::info(kMigrationLogTarget, "[Migration] Deleted source database for directory {}", id);
    } catch (const std::exception& e) {
      errors.push_back(fmt::format("Failed to delete database for directory {}: {}", id, failure_text(e)));
    }
  }
  if (errors.empty()) {
    return Json{{"success", true}, {"deleted", deleted}, {"message", fmt::format("Deleted {} source database(s)", deleted)}};
  }
  std::string joined;
  for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
  return Json{{"success", false},
              {"deleted", deleted},
              {"errors", joined},
              {"message", fmt::format("Deleted {} database(s) with {} error(s)", deleted, errors.size())}};
}

Json migration_directory_list(const db::LibraryContext& library) {
  auto main = library.pool.get();
  auto st = main->prepare("SELECT id, path, name FROM watch_directories ORDER BY id");
  Json list = Json::array();
  while (st.step()) {
    std::int64_t id = 0;
    WatchDirectoryRow row;
    // A row whose id, path or name cannot be read is left out of the list; the others still
    // appear.
    try {
      id = st.get<std::int64_t>(0);
      row = WatchDirectoryRow{st.get<std::string>(1), st.get<std::optional<std::string>>(2)};
    } catch (const std::exception&) {
      continue;
    }
    const bool db_exists = db::directory_db_exists(library.directory_dbs.directories(), id);
    std::int64_t count = 0, size = 0;
    // The pool is requested only for a database that exists. When it is missing or cannot be
    // opened, the entry stays in the list with zero counts.
    if (db_exists) {
      try {
        auto conn = db::directory_db_pool(library.directory_dbs, id).get();
        count = migration_checks_count_or_zero(*conn, "SELECT COUNT(*) FROM images");
        size = migration_checks_count_or_zero(*conn, "SELECT COALESCE(SUM(file_size), 0) FROM images");
      } catch (const std::exception&) {
      }
    }
    list.push_back({{"id", id},
                    {"path", row.path},
                    {"name", directory_display_name(row.path, row.name)},
                    {"image_count", count},
                    {"total_file_size", size},
                    {"path_exists", path_exists(row.path)},
                    {"db_exists", db_exists}});
  }
  return Json{{"directories", list}};
}

}  // namespace tessara::services
