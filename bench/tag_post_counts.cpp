// Post-count refresh after tagging: refresh_tag_post_counts for 50 tags over a library of many
// directory databases, each with thousands of images carrying several automatic tags. The floor,
// measured in the same run on the same files, is the same counting statement run on raw SQLite
// connections that are already open (one per directory database), plus the one UPDATE
// transaction on library.db. Runs alternate between the two; medians are reported.
//
//   build/bench/bench_tag_post_counts [directories=100] [images=2000] [links=8] [runs=15]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "db/library.h"
#include "services/tagging/tag_post_counts.h"

namespace fs = std::filesystem;
using namespace tessara;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a throwaway library under the temp directory, then times two ways of recomputing the same
// tag totals over it. main fills the databases first, opens the raw connections on the finished
// files, runs both refreshes once untimed and then times them back to back in each round. Both
// write the same rows of library.db from the same id set, so neither leaves the other a different
// amount of work. The raw connections are closed and the library goes out of scope before the
// directory tree is deleted.
constexpr int kTagPool = 400;  // tags in library.db; links draw from them
constexpr int kRefreshed = 50;

// Takes the result of prepare, step, exec and open calls alike, which is why SQLITE_ROW and
// SQLITE_DONE count as success beside SQLITE_OK. Anything else ends the process with status 1.
void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

void build_library(const db::LibraryContext& library, int directories, int images, int links) {
  {
    auto conn = library.pool.get();
    // One transaction covers the whole batch, so the inserts share a single commit instead of
    // paying for one each.
    db::Transaction tx(*conn);
    auto insert = conn->prepare("INSERT INTO tags (name) VALUES (?1)");
    for (int t = 1; t <= kTagPool; ++t) insert.bind(1, fmt::format("tag_{}", t)).run();
    tx.commit();
  }
  // The fixed seed makes the links the same on every run with the same arguments, so results can
  // be compared.
  std::mt19937 rng(7);
  for (int d = 1; d <= directories; ++d) {
    auto conn = db::directory_db_pool(library.directory_dbs, d).get();
    db::Transaction tx(*conn);
    auto image = conn->prepare("INSERT INTO images (id, filename, file_hash) VALUES (?1, ?2, ?3)");
    // Random draws can repeat a tag for one image. OR IGNORE skips a row that would break a
    // uniqueness rule, so `links` is an upper bound per image, not an exact count.
    auto link = conn->prepare("INSERT OR IGNORE INTO image_tags (image_id, tag_id, confidence) VALUES (?1, ?2, 0.5)");
    for (int i = 1; i <= images; ++i) {
      image.bind(1, i).bind(2, fmt::format("{}.png", i)).bind(3, fmt::format("{}-{}", d, i)).run();
      // The remainder is 0 to 399, so adding 1 gives tag ids 1 to 400, the range of names inserted
      // above.
      for (int l = 0; l < links; ++l) link.bind(1, i).bind(2, static_cast<int>(rng() % kTagPool) + 1).run();
    }
    tx.commit();
  }
}

// Only the placeholder count varies: n = 3 gives "IN (?, ?, ?)". The ids are bound later, in the
// same number.
std::string counting_sql(std::size_t n) {
  std::string sql = "SELECT tag_id, COUNT(*) FROM image_tags WHERE tag_id IN (";
  for (std::size_t i = 0; i < n; ++i) sql += i ? ", ?" : "?";
  return sql + ") GROUP BY tag_id";
}

// The floor: open connections, the same statement, the same single UPDATE transaction.
void raw_refresh(const std::vector<sqlite3*>& dirs, sqlite3* main_db, const std::set<std::int64_t>& ids) {
  const std::string sql = counting_sql(ids.size());
  std::map<std::int64_t, std::int64_t> totals;
  // GROUP BY returns no row for a tag without links, so each total starts at 0; such a tag still
  // gets its post_count written as 0.
  for (auto id : ids) totals[id] = 0;
  for (sqlite3* db : dirs) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), db);
    int i = 1;
    // Parameters are numbered from 1 and filled in the set's ascending order.
    for (auto id : ids) sqlite3_bind_int64(st, i++, id);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) totals[sqlite3_column_int64(st, 0)] += sqlite3_column_int64(st, 1);
    // The loop ends on any code but SQLITE_ROW; this tells a normal end (SQLITE_DONE) from an
    // error that would leave the totals short.
    check(rc, db);
    sqlite3_finalize(st);
  }
  check(sqlite3_exec(main_db, "BEGIN DEFERRED", nullptr, nullptr, nullptr), main_db);
  sqlite3_stmt* up = nullptr;
  check(sqlite3_prepare_v2(main_db, "UPDATE tags SET post_count = ?1 WHERE id = ?2", -1, &up, nullptr), main_db);
  for (auto [id, total] : totals) {
    sqlite3_bind_int64(up, 1, total);
    sqlite3_bind_int64(up, 2, id);
    check(sqlite3_step(up), main_db);
    // A stepped statement must be reset before new values can be bound for the next tag.
    sqlite3_reset(up);
  }
  sqlite3_finalize(up);
  check(sqlite3_exec(main_db, "COMMIT", nullptr, nullptr, nullptr), main_db);
}

// Sorts its own copy, so the caller's order stays. The input must not be empty; 15 values give
// index 7, the eighth smallest, and an even count gives the upper of the middle two.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int directories = argc > 1 ? std::atoi(argv[1]) : 100;
  const int images = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int links = argc > 3 ? std::atoi(argv[3]) : 8;
  const int runs = argc > 4 ? std::atoi(argv[4]) : 15;
  core::log::set_stdout(false);

  const fs::path root = fs::temp_directory_path() / fmt::format("bench_tag_counts_{}", ::getpid());
  fs::create_directories(root);
  {
    const db::LibraryContext library = db::open_library(root, "Bench");
    auto t0 = Clock::now();
    build_library(library, directories, images, links);
    std::printf("built %d directory databases x %d images x %d links in %.1f s\n", directories, images, links,
                std::chrono::duration<double>(Clock::now() - t0).count());

    std::set<std::int64_t> ids;
    // With 400 tags and 50 refreshed the step is 8, so the ids are 8, 16, ... 400, all inside the
    // pool.
    for (int t = 1; t <= kRefreshed; ++t) ids.insert(t * (kTagPool / kRefreshed));

    std::vector<sqlite3*> raw;
    for (int d = 1; d <= directories; ++d) {
      sqlite3* db = nullptr;
      // Without SQLITE_OPEN_CREATE a wrong path fails here instead of yielding an empty new
      // database.
      check(sqlite3_open_v2(db::directory_db_path(library.directory_dbs.directories(), d).c_str(), &db,
                            SQLITE_OPEN_READWRITE, nullptr),
            db);
      raw.push_back(db);
    }
    sqlite3* main_db = nullptr;
    check(sqlite3_open_v2((root / "library.db").c_str(), &main_db, SQLITE_OPEN_READWRITE, nullptr), main_db);
    // Both paths write library.db through different connections, so this one waits up to 60 s for
    // a lock instead of failing at once.
    sqlite3_busy_timeout(main_db, 60000);

    // Warm both paths (pools opened, pages cached).
    services::refresh_tag_post_counts(library, ids);
    raw_refresh(raw, main_db, ids);

    std::vector<double> ours, floor;
    for (int r = 0; r < runs; ++r) {
      auto a = Clock::now();
      services::refresh_tag_post_counts(library, ids);
      // One reading ends the first measurement and starts the second, so nothing falls between
      // them.
      auto b = Clock::now();
      raw_refresh(raw, main_db, ids);
      auto c = Clock::now();
      ours.push_back(std::chrono::duration<double, std::milli>(b - a).count());
      floor.push_back(std::chrono::duration<double, std::milli>(c - b).count());
    }
    for (sqlite3* db : raw) sqlite3_close(db);
    sqlite3_close(main_db);
    const double m_ours = median(ours), m_floor = median(floor);
    std::printf("refresh_tag_post_counts (%d tags): median %.2f ms over %d runs\n", kRefreshed, m_ours, runs);
    std::printf("floor (raw open connections, same SQL): median %.2f ms\n", m_floor);
    std::printf("ratio %.2f (target <= 1.5)\n", m_ours / m_floor);
  }
  fs::remove_all(root);
  return 0;
}
