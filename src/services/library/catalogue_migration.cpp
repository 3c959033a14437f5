/*
 * Copies images from the watched directories' own databases into the primary library.db, as a
 * background coroutine with shared progress state. start_migration claims the MigrationSlot under
 * its lock, raises the run number and spawns run_migration, which takes the directories one after
 * another and has migrate_directory do the blocking copy. Images are matched by file_hash, and
 * each newly inserted one gets a journal row naming its run and directory. stop_migration only
 * marks the state; the coroutine reads that mark and the run number between directories.
 */
#include "services/library/catalogue_migration.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/time.h"
#include "db/directory_db.h"
#include "services/library/migration_state.h"

namespace tessara::services {

namespace asio = boost::asio;

namespace {

// The order is shared by the SELECT, the INSERT and the positions used later: values[0] is
// filename and values[2] is file_hash. kImageColumnCount must stay equal to the number of names.
constexpr const char* kImageColumns =
    "filename, original_filename, file_hash, perceptual_hash, width, height, file_size, duration, rating, "
    "prompt, negative_prompt, model_name, sampler, seed, steps, cfg_scale, source_url, num_faces, "
    "min_detected_age, max_detected_age, detected_ages, age_detection_data, is_favorite, import_source, "
    "view_count, created_at, updated_at, file_created_at, file_modified_at";
constexpr int kImageColumnCount = 29;

std::string now_text() { return core::rfc3339_utc(core::now_utc()); }

std::string value_text(const db::SqlValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return {};
}

struct ImageRow {
  std::int64_t id = 0;
  std::vector<db::SqlValue> values;  // the 29 columns in order
};

// A failing step ends the reading but keeps the rows gathered so far, while a value that cannot be
// fetched drops only its own row. All rows are held in memory before the copying starts.
std::vector<ImageRow> read_image_rows(db::Statement& st) {
  std::vector<ImageRow> rows;
  for (;;) {
    bool more = false;
    try {
      more = st.step();
    } catch (const std::exception&) {
      break;
    }
    if (!more) break;
    try {
      ImageRow row;
      row.id = st.get<std::int64_t>(0);
      row.values.reserve(kImageColumnCount);
      for (int c = 1; c <= kImageColumnCount; ++c) row.values.push_back(st.get<db::SqlValue>(c));
      rows.push_back(std::move(row));
    } catch (const std::exception&) {
    }
  }
  return rows;
}

// Rows of a per-image query on the directory database, each as `N` values; a failing query gives none.
template <std::size_t N>
std::vector<std::array<db::SqlValue, N>> read_rows(db::Connection& conn, std::string_view sql, std::int64_t image_id) {
  std::vector<std::array<db::SqlValue, N>> rows;
  try {
    auto st = conn.prepare_cached(sql);
    st.bind(1, image_id);
    while (st.step()) {
      try {
        std::array<db::SqlValue, N> row;
        for (std::size_t c = 0; c < N; ++c) row[c] = st.get<db::SqlValue>(static_cast<int>(c));
        rows.push_back(std::move(row));
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  return rows;
}

// The path is looked for in the whole of library.db, so one already recorded there for another
// image is left out too. If that lookup fails the insert is still tried, and a failed insert drops
// one file row, not the image.
void copy_files(db::Connection& dir, db::Connection& main, std::int64_t source_id, std::int64_t target,
                std::int64_t directory_id) {
  const auto files = read_rows<5>(
      dir, "SELECT original_path, file_exists, file_status, last_verified_at, created_at FROM image_files WHERE image_id = ?1",
      source_id);
  for (const auto& f : files) {
    try {
      auto present = main.query_optional<std::int64_t>("SELECT COUNT(*) FROM image_files WHERE original_path = ?1", f[0]);
      if (present && *present > 0) continue;
    } catch (const std::exception&) {
    }
    try {
      main.execute(
          "INSERT INTO image_files (image_id, original_path, file_exists, file_status, last_verified_at, "
          "watch_directory_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
          target, f[0], f[1], f[2], f[3], directory_id, f[4]);
    } catch (const db::DbError&) {
    }
  }
}

// tag_id is copied unchanged, so the ids must mean the same tags in both databases. INSERT OR
// IGNORE drops a row that clashes with an existing key, which keeps the confidence and is_manual
// already stored.
void copy_tags(db::Connection& dir, db::Connection& main, std::int64_t source_id, std::int64_t target) {
  const auto tags = read_rows<3>(dir, "SELECT tag_id, confidence, is_manual FROM image_tags WHERE image_id = ?1", source_id);
  for (const auto& t : tags) {
    try {
      main.execute("INSERT OR IGNORE INTO image_tags (image_id, tag_id, confidence, is_manual) VALUES (?1, ?2, ?3, ?4)",
                   target, t[0], t[1], t[2]);
    } catch (const db::DbError&) {
    }
  }
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The placeholders run from ?1 to ?29 in the order of kImageColumns.
const std::string& insert_image_sql() {
  static const std::string sql = [] {
    std::string s = fmt::format("INSERT INTO images ({}) VALUES (", kImageColumns);
    for (int i = 1; i <= kImageColumnCount; ++i) s += (i == 1 ? "?" : ", ?") + std::to_string(i);
    return s + ")";
  }();
  return sql;
}

// Applies `change` to the state when it still belongs to run `run`; false when a newer run owns it.
template <class F>
asio::awaitable<bool> update_state(MigrationSlot& slot, std::uint64_t run, F& change) {
  // The number is compared and the change made under one exclusive lock, so no new run can start
  // in between. change is held by reference, so the callable must live until the awaited call
  // ends.
  auto guard = co_await slot.lock().lock();
  if (slot.state().run != run) co_return false;
  change(slot.state());
  co_return true;
}

struct RunStart {
  std::uint64_t total = 0;
  // Stays 0 when no journal run could be opened; AUTOINCREMENT ids begin at 1, so 0 cannot be a
  // real one.
  std::int64_t journal_run = 0;
};

// The parameters are taken by value because the detached coroutine outlives the frame that starts
// it. A directory that fails adds to the errors, and the loop goes on with the next.
asio::awaitable<void> run_migration(std::shared_ptr<core::AppState> state, std::vector<std::int64_t> ids,
                                    std::uint64_t run, MigrationOptions options) {
  const db::LibraryHandle library = state->libraries->primary();
  MigrationSlot& slot = *state->migration;
  const auto& events = state->events->migration_events;

  auto begin_job = [library, ids] {
    RunStart start;
    start.total = count_directory_images(*library, ids);
    try {
      auto main = library->pool.get();
      start.journal_run = begin_journal_run(*main);
    } catch (const std::exception& e) {
      core::log::error(kMigrationLogTarget, "[Migration] Could not open a journal run: {}", failure_text(e));
    }
    return start;
  };
  RunStart start;
  try {
    start = co_await core::run_blocking(begin_job);
  } catch (const std::exception&) {
  }
  const std::uint64_t total = start.total;
  auto set_total = [total](MigrationState& s) {
    if (s.progress) s.progress->total = total;
  };
  co_await update_state(slot, run, set_total);

  std::uint64_t migrated = 0, skipped = 0, done = 0;
  for (const std::int64_t id : ids) {
    bool stop = false;
    {
      // Looked at before each directory, so one already being copied goes to its end after a stop.
      // Leaving here skips complete_journal_run, and the journal run keeps a NULL completed_at.
      auto guard = co_await slot.lock().lock_shared();
      stop = slot.state().run != run || slot.state().status == MigrationStatus::Cancelled;
    }
    if (stop) {
      core::log::info(kMigrationLogTarget, "[Migration] Cancelled by user");
      co_return;
    }

    auto lookup_job = [library, id] { return lookup_watch_directory(*library, id); };
    std::optional<WatchDirectoryRow> row;
    try {
      row = co_await core::run_blocking(lookup_job);
    } catch (const std::exception&) {
    }
    // A missing row and a failed lookup look the same here. Either counts as done, so
    // directories_completed still reaches the number of ids: 3 ids with one missing end at 3.
    if (!row) {
      std::string text = fmt::format("Directory {} not found, skipping", id);
      core::log::warn(kMigrationLogTarget, "[Migration] {}", text);
      auto add_error = [&text](MigrationState& s) { s.errors.push_back(std::move(text)); };
      co_await update_state(slot, run, add_error);
      ++done;
      continue;
    }
    const std::string name = directory_display_name(row->path, row->name);
    auto set_current = [&](MigrationState& s) {
      if (!s.progress) return;
      s.progress->current_directory_id = id;
      s.progress->current_directory = name;
    };
    co_await update_state(slot, run, set_current);
    // Sent before the copy, so both completed figures cover only the directories before this one.
    core::emit_event(events, "migration_progress",
                     {{"directory_id", id},
                      {"directory_name", name},
                      {"total", total},
                      {"completed", migrated},
                      {"directories_completed", done}});

    auto copy_job = [library, id, name, journal_run = start.journal_run, options] {
      return migrate_directory(*library, id, name, journal_run, options);
    };
    std::vector<std::string> errors;
    try {
      DirectoryMigrationResult result = co_await core::run_blocking(copy_job);
      migrated += result.migrated;
      skipped += result.skipped;
      errors = std::move(result.errors);
    } catch (const std::exception& e) {
      std::string text = fmt::format("Migration task for directory '{}' panicked: {}", name, failure_text(e));
      core::log::error(kMigrationLogTarget, "[Migration] {}", text);
      errors.push_back(std::move(text));
    }
    ++done;
    auto set_done = [&](MigrationState& s) {
      for (auto& e : errors) s.errors.push_back(std::move(e));
      if (!s.progress) return;
      s.progress->completed = migrated;
      s.progress->directories_completed = done;
    };
    co_await update_state(slot, run, set_done);
    core::log::info(kMigrationLogTarget, "[Migration] Completed directory '{}' ({}/{})", name, done, ids.size());
  }

  auto complete_job = [library, journal_run = start.journal_run] {
    if (journal_run == 0) return;
    auto main = library->pool.get();
    complete_journal_run(*main, journal_run);
  };
  try {
    co_await core::run_blocking(complete_job);
  } catch (const std::exception& e) {
    core::log::error(kMigrationLogTarget, "[Migration] Could not record the run's completion: {}", failure_text(e));
  }
  auto set_completed = [](MigrationState& s) {
    s.status = MigrationStatus::Completed;
    s.completed_at = now_text();
    if (s.progress) {
      s.progress->current_directory_id.reset();
      s.progress->current_directory.reset();
    }
  };
  const bool current = co_await update_state(slot, run, set_completed);
  // A newer run owns the state by now, so this one must not announce a completion.
  if (!current) co_return;
  core::emit_event(events, "migration_completed",
                   {{"total_migrated", migrated}, {"total_skipped", skipped}, {"directories_completed", done}});
  core::log::info(kMigrationLogTarget, "[Migration] Complete: {} migrated, {} skipped, {} directories", migrated,
                  skipped, done);
}

}  // namespace

MigrationOptions migration_options_from_env() {
  MigrationOptions options;
  if (const char* v = std::getenv("TESSARA_MIGRATION_IMAGE_DELAY_MS")) {
    char* end = nullptr;
    const long ms = std::strtol(v, &end, 10);
    // The whole text must be a number from 1 to 10000: "250" gives 250 ms, while "250ms", "0",
    // "10001" and an empty value leave the default. A number too large for long comes back as the
    // largest long and fails the upper limit.
    if (end != v && *end == '\0' && ms > 0 && ms <= 10'000) options.image_delay = std::chrono::milliseconds(ms);
  }
  return options;
}

std::string failure_text(const std::exception& e) {
  if (const auto* app = dynamic_cast<const core::AppError*>(&e)) return app->message();
  return e.what();
}

// IF NOT EXISTS allows repeated calls. migrate_directory needs one of its own, because a run whose
// begin_journal_run failed still writes journal rows. image_id is the id in library.db and the
// primary key, so an image has at most one journal row.
void ensure_migration_journal(db::Connection& main) {
  main.exec(
      "CREATE TABLE IF NOT EXISTS migration_runs ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " started_at TEXT NOT NULL,"
      " completed_at TEXT);"
      "CREATE TABLE IF NOT EXISTS migration_journal ("
      " image_id INTEGER PRIMARY KEY,"
      " file_hash TEXT NOT NULL,"
      " run_id INTEGER NOT NULL,"
      " directory_id INTEGER NOT NULL);");
}

// The new row has no completed_at until complete_journal_run sets it, which tells a finished run
// from a stopped one. The id must be read on the inserting connection, since SQLite keeps
// last_insert_rowid per connection.
std::int64_t begin_journal_run(db::Connection& main) {
  ensure_migration_journal(main);
  main.execute("INSERT INTO migration_runs (started_at) VALUES (?1)", now_text());
  return main.last_insert_rowid();
}

void complete_journal_run(db::Connection& main, std::int64_t journal_run) {
  main.execute("UPDATE migration_runs SET completed_at = ?1 WHERE id = ?2", now_text(), journal_run);
}

// Creates the tables when missing, so a library that was never migrated gives false instead of a
// missing-table error.
bool has_completed_journal_run(db::Connection& main) {
  ensure_migration_journal(main);
  return main.query_one<std::int64_t>("SELECT COUNT(*) FROM migration_runs WHERE completed_at IS NOT NULL") > 0;
}

// An id that cannot be read is left out, while a failing step reaches the caller.
std::vector<std::int64_t> watch_directory_ids(db::Connection& main) {
  auto st = main.prepare("SELECT id FROM watch_directories");
  std::vector<std::int64_t> ids;
  while (st.step()) {
    try {
      ids.push_back(st.get<std::int64_t>(0));
    } catch (const std::exception&) {
    }
  }
  return ids;
}

// Counts rows, not distinct hashes: an image held by two directories counts twice, just as the
// copy visits it twice. A directory without a database or with a failing query adds 0.
std::uint64_t count_directory_images(const db::LibraryContext& library, const std::vector<std::int64_t>& ids) {
  std::uint64_t total = 0;
  for (const std::int64_t id : ids) {
    if (!db::directory_db_exists(library.directory_dbs.directories(), id)) continue;
    try {
      auto conn = db::directory_db_pool(library.directory_dbs, id).get();
      const auto n = conn->query_one<std::int64_t>("SELECT COUNT(*) FROM images");
      if (n > 0) total += static_cast<std::uint64_t>(n);
    } catch (const std::exception&) {
    }
  }
  return total;
}

// No value stands for a missing row and for a database failure alike.
std::optional<WatchDirectoryRow> lookup_watch_directory(const db::LibraryContext& library, std::int64_t id) {
  try {
    auto conn = library.pool.get();
    auto st = conn->prepare_cached("SELECT path, name FROM watch_directories WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return WatchDirectoryRow{st.get<std::string>(0), st.get<std::optional<std::string>>(1)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A given name wins, even an empty one. Otherwise the last part of the path is used: "/data/cats"
// gives "cats", while "/data/cats/" and "/" have no file name and give the whole path.
std::string directory_display_name(const std::string& path, const std::optional<std::string>& name) {
  if (name) return *name;
  const std::string last = std::filesystem::path(path).filename().string();
  if (last.empty() || last == "." || last == "..") return path;
  // Valid UTF-8 only: nlohmann's strict dump is the check.
  try {
    (void)nlohmann::json(last).dump();
  } catch (const std::exception&) {
    return path;
  }
  return last;
}

// A pool, connection or row query that fails is reported in errors with an early return. Once
// copying, a failed image insert is reported there too and the loop goes on, while a failure to
// begin or commit a transaction is thrown.
DirectoryMigrationResult migrate_directory(const db::LibraryContext& library, std::int64_t directory_id,
                                           const std::string& display_name, std::int64_t journal_run,
                                           const MigrationOptions& options) {
  DirectoryMigrationResult result;
  // Never create a database for a directory that has none: nothing to copy.
  if (!db::directory_db_exists(library.directory_dbs.directories(), directory_id)) return result;
  std::optional<db::DbPool> pool;
  try {
    pool.emplace(db::directory_db_pool(library.directory_dbs, directory_id));
  } catch (const std::exception& e) {
    result.errors.push_back(fmt::format("Failed to open DB for directory '{}': {}", display_name, failure_text(e)));
    return result;
  }
  std::optional<db::PooledConnection> dir;
  try {
    dir.emplace(pool->get());
  } catch (const std::exception& e) {
    result.errors.push_back(
        fmt::format("Failed to get connection for directory '{}': {}", display_name, failure_text(e)));
    return result;
  }
  std::optional<db::PooledConnection> main_conn;
  try {
    main_conn.emplace(library.pool.get());
  } catch (const std::exception& e) {
    result.errors.push_back(fmt::format("Failed to get main DB connection: {}", failure_text(e)));
    return result;
  }
  std::vector<ImageRow> rows;
  try {
    auto st = (*dir)->prepare(fmt::format("SELECT id, {} FROM images", kImageColumns));
    rows = read_image_rows(st);
  } catch (const std::exception& e) {
    result.errors.push_back(fmt::format("Failed to prepare query for '{}': {}", display_name, failure_text(e)));
    return result;
  }

  db::Connection& main = **main_conn;
  db::Connection& source = **dir;
  ensure_migration_journal(main);
  // Each image's savepoint keeps the pages it changes in a statement journal; on a temporary file that
  // journal cost more than the inserts themselves. It stays small (one image's pages), so keep it in
  // memory for this run and hand the pooled connection back with the file default.
  main.execute("PRAGMA temp_store = MEMORY");
  // Its destructor runs on exceptions too. Being declared after main_conn and before tx, it is
  // destroyed while the connection is still held but after the transaction has gone.
  struct TempStoreReset {
    db::Connection& conn;
    ~TempStoreReset() {
      try {
        conn.execute("PRAGMA temp_store = DEFAULT");
      } catch (const std::exception&) {
      }
    }
  } temp_store_reset{main};

  // Counted only once their transaction commits, so a failure that rolls a batch back cannot
  // report images that never arrived.
  std::uint64_t batch_migrated = 0, batch_skipped = 0;
  std::optional<db::Transaction> tx;
  auto batch_began = std::chrono::steady_clock::now();
  // A failed commit throws before the batch counts reach the result. Without an open transaction
  // it does nothing, as for an empty directory or right after a budget commit.
  auto commit = [&] {
    if (!tx) return;
    tx->commit();
    tx.reset();
    result.migrated += std::exchange(batch_migrated, 0);
    result.skipped += std::exchange(batch_skipped, 0);
  };

  for (const ImageRow& row : rows) {
    if (options.image_delay.count() > 0) std::this_thread::sleep_for(options.image_delay);
    if (!tx) {
      // Immediate takes SQLite's write lock at once, so no other connection can add the same hash
      // between the lookup and the insert below.
      tx.emplace(main, db::Transaction::Mode::Immediate);
      batch_began = std::chrono::steady_clock::now();
    }
    const db::SqlValue& hash = row.values[2];
    // Sets this image off from the rest of the batch: a failed insert undoes it alone, and the
    // earlier images stay in the transaction.
    main.execute("SAVEPOINT migrate_image");
    std::optional<std::int64_t> target;
    try {
      // The lookup also sees this transaction's own uncommitted inserts, so two rows of one
      // directory with the same hash give their files and tags to one image. A NULL hash equals
      // nothing and goes on to the insert, where the journal's NOT NULL refuses it.
      target = main.query_optional<std::int64_t>("SELECT id FROM images WHERE file_hash = ?1", hash);
    } catch (const db::DbError&) {
    }
    const bool existing = target.has_value();
    if (!existing) {
      try {
        auto insert = main.prepare_cached(insert_image_sql());
        insert.bind_values(row.values);
        insert.run();
        // id is not among the copied columns, so the image gets a new one in library.db; the
        // journal, file and tag rows must use it and not row.id.
        target = main.last_insert_rowid();
        main.execute(
            "INSERT INTO migration_journal (image_id, file_hash, run_id, directory_id) VALUES (?1, ?2, ?3, ?4)",
            *target, hash, journal_run, directory_id);
      } catch (const db::DbError& e) {
        result.errors.push_back(fmt::format("Failed to insert image '{}' (hash={}): {}", value_text(row.values[0]),
                                            value_text(hash), e.message()));
        // Takes the images row back as well when only the journal insert failed, so no new image
        // stays without a journal row. ROLLBACK TO leaves the savepoint itself open, hence the
        // RELEASE.
        main.execute("ROLLBACK TO migrate_image");
        main.execute("RELEASE migrate_image");
        ++batch_migrated;
        continue;
      }
    }
    // Done for an image that was already there too, so library.db gains its further paths and tags
    // although the images row is left as it is.
    copy_files(source, main, row.id, *target, directory_id);
    copy_tags(source, main, row.id, *target);
    main.execute("RELEASE migrate_image");
    ++batch_migrated;
    // A known image counts in both figures: 10 rows of which 3 were already there give 10 migrated
    // and 3 skipped.
    if (existing) ++batch_skipped;
    // Tested after a finished image, so a batch may overrun: with a budget of 100 ms and images
    // ending at 40, 80 and 120 ms, the third triggers the commit of all three. Between batches
    // other writers get their turn.
    if (std::chrono::steady_clock::now() - batch_began >= options.batch_budget) commit();
  }
  // Commits the last batch, which may still be within its budget.
  commit();
  return result;
}

// The answer holds only for the moment: the lock is released on return, so starting a run needs a
// second check under the exclusive lock.
asio::awaitable<void> refuse_while_running(core::AppState& state, std::string message) {
  auto guard = co_await state.migration->lock().lock_shared();
  if (state.migration->state().status == MigrationStatus::Running) throw core::AppError::bad_request(std::move(message));
}

// Completes once the run is claimed and spawned, not when the copying ends. Selective demands ids,
// Import takes the given ids or else all watched directories, and Full ignores given ids: Full
// with {3, 5} still covers all of them.
asio::awaitable<void> start_migration(std::shared_ptr<core::AppState> state, MigrationStartKind kind,
                                      std::vector<std::int64_t> requested_ids, MigrationOptions options) {
  static constexpr const char* kInProgress = "A migration is already in progress";
  auto check = refuse_while_running(*state, kInProgress);
  co_await std::move(check);

  std::vector<std::int64_t> ids;
  if (kind == MigrationStartKind::Selective) {
    if (requested_ids.empty()) throw core::AppError::bad_request("Selective mode requires at least one directory_id");
    ids = std::move(requested_ids);
  } else if (kind == MigrationStartKind::Import && !requested_ids.empty()) {
    ids = std::move(requested_ids);
  } else {
    const db::LibraryHandle library = state->libraries->primary();
    auto job = [library] {
      auto main = library->pool.get();
      return watch_directory_ids(*main);
    };
    ids = co_await core::run_blocking(job);
  }
  if (ids.empty()) {
    throw core::AppError::bad_request(kind == MigrationStartKind::Import ? "No directories to import"
                                                                          : "No directories to migrate");
  }

  std::uint64_t run = 0;
  {
    auto guard = co_await state->migration->lock().lock();
    MigrationState& s = state->migration->state();
    // The first check no longer counts: this coroutine may have waited for the id query since, and
    // another start may have claimed the slot.
    if (s.status == MigrationStatus::Running) throw core::AppError::bad_request(kInProgress);
    s.status = MigrationStatus::Running;
    s.direction = MigrationDirection::ToMainDb;
    s.progress = MigrationProgress{};
    s.progress->directories_total = ids.size();
    s.errors.clear();
    s.started_at = now_text();
    s.completed_at.reset();
    // After a stop, a new run may start while the old coroutine is still copying a directory. The
    // new number makes that coroutine leave at its next check and turns its state updates away.
    run = ++s.run;
  }
  const char* mode = kind == MigrationStartKind::Full ? "full" : kind == MigrationStartKind::Selective ? "selective" : "import";
  // Sent before the spawn, so it precedes the run's own progress events; ids must also be counted
  // before it is moved away.
  core::emit_event(state->events->migration_events, "migration_started",
                   {{"mode", mode}, {"directory_count", ids.size()}});
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_migration(state, std::move(ids), run, options), asio::detached);
}

// Marks the state without waiting for the coroutine. Only a Running state changes, so a second
// call returns false and sends no second event.
asio::awaitable<bool> stop_migration(std::shared_ptr<core::AppState> state) {
  auto guard = co_await state->migration->lock().lock();
  MigrationState& s = state->migration->state();
  if (s.status != MigrationStatus::Running) co_return false;
  s.status = MigrationStatus::Cancelled;
  s.completed_at = now_text();
  core::emit_event(state->events->migration_events, "migration_error", {{"error", "Migration cancelled by user"}});
  co_return true;
}

}  // namespace tessara::services
