// The typed collection list and the tag list for a LAN caller over 50 directory databases, each
// against the sqlite3 shell running the same statements on the same files in the same run:
//
//   BM_TypedCollectionList      list_collections(image): the eligible-item scan of every directory
//                               database (20,000 files each), then the members of 20 collections
//   BM_FloorShellCollectionList the sqlite3 shell: the collection list, the same DISTINCT scan on
//                               every file, the 20 member reads (output to /dev/null)
//   BM_RawScanOpenConnections   the in-process floor of the scan alone: the same DISTINCT statement
//                               on raw connections opened once
//   BM_LanTagList               the tag route's work for a LAN caller: visible directories, the
//                               live count over 500,000 image_tags rows, the count and the page
//   BM_FloorShellTagList        the sqlite3 shell: the same visibility query, the grouped count on
//                               every file, the count and the page with the same id list
//
//   build/bench/bench_collections_tags
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include <fmt/core.h>

#include "core/log.h"
#include "db/directory_db.h"
#include "db/library.h"
#include "platform/process.h"
#include "server/access_scope.h"
#include "services/collections/collection_reads.h"
#include "services/tagging/tag_vocabulary.h"

namespace {

namespace fs = std::filesystem;
using namespace tessara;

// Times the collection list and the tag list in process, and sets each against a sqlite3 shell
// reading the same files. A single Fixture, built on first use and shared by the five benchmarks,
// creates the library, fills it and writes one shell script per list. The benchmarks only read
// from it, so their order does not change the data. The row formulas use fixed arithmetic instead
// of random numbers, which lets the benchmarks check their results against exact counts. The SQL
// in the scripts and in the raw scan is written out by hand, so a change to the measured queries
// has to be repeated there.
constexpr int kDirectories = 50;
constexpr int kFiles = 20'000;       // per directory database
constexpr int kTaggedImages = 10'000;  // one image_tags row each: 500,000 in all
constexpr int kTags = 400;
constexpr int kCollections = 20;
constexpr int kMembers = 100;
// Indexed by i % 8 below, so the length must stay 8. Four of the eight (png, jpg, gif, jpeg) are
// in the scan's extension list, so that test keeps 10,000 of the 20,000 files in each database.
constexpr const char* kExtensions[] = {"png", "jpg", "mp4", "webm", "tif", "gif", "jpeg", "mkv"};
// Indexed by i % 5 below. The shell's tag count accepts all five, so its rating test is evaluated
// but drops no image.
constexpr const char* kRatings[] = {"pg", "pg13", "r", "x", "xxx"};

fs::path make_temp_root() {
  std::string base = (fs::temp_directory_path() / "tessara-bench-XXXXXX").string();
  if (!::mkdtemp(base.data())) std::abort();
  return base;
}

// Member order matters: root is initialized first because both script paths are derived from it.
// The constructor fills library.db, then the directory databases, and writes the scripts last,
// when the registry can supply the database paths.
struct Fixture {
  fs::path root = make_temp_root();
  std::shared_ptr<db::LibraryRegistry> registry;
  fs::path collection_script = root / "collections.sql";
  fs::path tag_script = root / "tags.sql";

  Fixture() {
    core::log::set_stdout(false);
    fs::create_directories(root / "lib");
    registry = std::make_shared<db::LibraryRegistry>(db::open_library(root / "lib", "Bench"));
    const db::LibraryContext& lib = *registry->primary();
    {
      auto conn = lib.pool.get();
      db::Transaction tx(*conn);
      // post_count is t * 3, different for every tag, so sorting by it gives one definite order.
      for (int t = 1; t <= kTags; ++t)
        conn->execute("INSERT INTO tags (id, name, post_count) VALUES (?1, ?2, ?3)", t, fmt::format("tag_{}", t), t * 3);
      for (int d = 1; d <= kDirectories; ++d)
        conn->execute("INSERT INTO watch_directories (id, path, lan_visible) VALUES (?1, ?2, ?3)", d,
                      fmt::format("/media/{}", d), 1);
      for (int c = 1; c <= kCollections; ++c) {
        // Every third collection is video: 3, 6, 9, 12, 15 and 18, leaving 14 image collections.
        conn->execute("INSERT INTO collections (id, name, media_type, created_at) VALUES (?1, ?2, ?3, ?4)", c,
                      fmt::format("c{}", c), c % 3 == 0 ? "video" : "image", "2024-01-01T00:00:00+00:00");
        for (int m = 0; m < kMembers; ++m) {
          // Over 100 members, dir goes through all 50 directories twice. For c = 1, m = 0 gives
          // directory 8 and image 132, and m = 1 gives directory 9 and image 149. The image step
          // of 17 covers less than 20,000 in all, so no image id repeats within a collection.
          const int dir = (c * 7 + m) % kDirectories + 1;
          const int image = (c * 131 + m * 17) % kFiles + 1;
          // Mixes the forms a member row can take. Of each 100, 10 have no directory or library,
          // 50 name the library by uuid (odd m) and 40 by "primary".
          if (m % 10 == 0) {
            conn->execute("INSERT INTO collection_items (collection_id, image_id, sort_order) VALUES (?1, ?2, ?3)", c,
                          image, m);
          } else {
            conn->execute("INSERT INTO collection_items (collection_id, image_id, directory_id, library_id, sort_order) "
                          "VALUES (?1, ?2, ?3, ?4, ?5)",
                          c, image, dir, m % 2 ? lib.uuid : std::string("primary"), m);
          }
        }
      }
      tx.commit();
    }
    for (int d = 1; d <= kDirectories; ++d) {
      auto conn = db::directory_db_pool(lib.directory_dbs, d).get();
      db::Transaction tx(*conn);
      // The statements are prepared once per database and reused for every row, each reset after
      // its run so it can be bound again. Being declared after conn and tx, they are destroyed
      // before them.
      auto image = conn->prepare("INSERT INTO images (id, filename, file_hash, rating) VALUES (?1, ?2, ?3, ?4)");
      auto file = conn->prepare(
          "INSERT INTO image_files (image_id, original_path, file_extension, file_status, curation_discarded_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5)");
      auto tag = conn->prepare("INSERT INTO image_tags (image_id, tag_id) VALUES (?1, ?2)");
      for (int i = 1; i <= kFiles; ++i) {
        const char* ext = kExtensions[i % 8];
        image.bind_all(i, fmt::format("f{}.{}", i, ext), fmt::format("{}-{}", d, i), kRatings[i % 5]).run();
        image.reset();
        file.bind(1, i).bind(2, fmt::format("/media/{}/f{}.{}", d, i, ext)).bind(3, ext);
        file.bind(4, i % 50 == 0 ? "missing" : "available");
        // Slot 5 is bound on both branches, so no row depends on a value left by an earlier one.
        if (i % 97 == 0) file.bind(5, "2024-01-01"); else file.bind(5, nullptr);
        file.run();
        file.reset();
        if (i <= kTaggedImages) {
          // 7 and 400 share no factor, so the 10,000 tagged images spread evenly: 25 per tag in
          // each database. For d = 1, image 1 gets tag 9 and image 2 gets tag 16. Every tag is
          // therefore in use, which the check in BM_LanTagList relies on.
          tag.bind_all(i, (i * 7 + d) % kTags + 1).run();
          tag.reset();
        }
      }
      tx.commit();
    }
    write_scripts();
  }

  fs::path dir_db(int d) const { return db::directory_db_path(registry->primary()->directory_dbs.directories(), d); }

  // Each script runs in one shell process that moves from file to file with .open. Output goes to
  // /dev/null from the first line, so the shell still produces every row but nothing is collected
  // from it.
  void write_scripts() const {
    const fs::path library_db = registry->primary()->root / "library.db";
    std::ofstream c(collection_script);
    c << ".output /dev/null\n.open " << library_db.string() << "\n"
      << "SELECT id, name, description, cover_image_id, item_count, created_at, updated_at, media_type FROM collections "
         "ORDER BY COALESCE(updated_at, created_at) DESC;\n";
    for (int d = 1; d <= kDirectories; ++d)
      c << ".open " << dir_db(d).string() << "\n"
        << "SELECT DISTINCT image_id FROM image_files WHERE file_extension IN ('png','jpg','jpeg','gif','webp','bmp') "
           "AND file_status != 'missing' AND curation_discarded_at IS NULL;\n";
    // The member rows live in library.db, so the script returns there after the directory scans.
    c << ".open " << library_db.string() << "\n";
    for (int k = 1; k <= kCollections; ++k)
      c << "SELECT image_id, directory_id, library_id FROM collection_items WHERE collection_id = " << k
        << " ORDER BY sort_order;\n";

    // Builds "1,2,...,400", the ids the grouped counts yield, since every tag has images. The
    // shell cannot carry them from one query to the next, so they are written into the script.
    std::string ids;
    for (int t = 1; t <= kTags; ++t) {
      if (t > 1) ids += ',';
      ids += std::to_string(t);
    }
    std::ofstream t(tag_script);
    t << ".output /dev/null\n.open " << library_db.string() << "\n"
      << "SELECT id FROM watch_directories WHERE lan_visible = 1;\n";
    for (int d = 1; d <= kDirectories; ++d)
      t << ".open " << dir_db(d).string() << "\n"
        << "SELECT it.tag_id, COUNT(DISTINCT it.image_id) FROM image_tags it INNER JOIN images i ON i.id = it.image_id "
           "WHERE i.rating IN ('pg','pg13','r','x','xxx') GROUP BY it.tag_id;\n";
    t << ".open " << library_db.string() << "\n"
      << "SELECT COUNT(*) FROM tags WHERE id IN (" << ids << ");\n"
      << "SELECT id, name, category, post_count FROM tags WHERE id IN (" << ids
      << ") ORDER BY post_count DESC LIMIT 50 OFFSET 0;\n";
  }

  // Runs at program exit, as the only Fixture is a static. The registry is released before its
  // files are deleted.
  ~Fixture() {
    registry.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The first benchmark to call this pays for building the data. Each calls it before its timed
// loop, so the cost stays out of the figures.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The shell starts on :memory: because the script opens its own files. Starting the process is
// part of the measured time.
void run_shell(const fs::path& script, benchmark::State& state) {
  platform::ProcessOptions o;
  o.argv = {"sqlite3", "-batch", ":memory:", ".read " + script.string()};
  const auto r = platform::run_process(o);
  if (!r.success()) state.SkipWithError(("sqlite3 failed: " + r.stderr_text).c_str());
}

void BM_TypedCollectionList(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    core::Json out = services::collections::list_collections(*f.registry, services::collections::MediaKind::Image);
    // 20 - 20 / 3 = 14 with integer division, the number of image collections in the fixture.
    if (out["collections"].size() != kCollections - kCollections / 3) state.SkipWithError("unexpected list");
    benchmark::DoNotOptimize(out);
  }
}

void BM_FloorShellCollectionList(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) run_shell(f.collection_script, state);
}

// The in-process floor of the scan: the same statement on raw connections opened once.
void BM_RawScanOpenConnections(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<sqlite3*> conns;
  // Opened before the timed loop, so the figure leaves out the cost of opening 50 files.
  for (int d = 1; d <= kDirectories; ++d) {
    sqlite3* c = nullptr;
    sqlite3_open_v2(f.dir_db(d).c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
    conns.push_back(c);
  }
  const char* sql = "SELECT DISTINCT image_id FROM image_files WHERE file_extension IN ('png','jpg','jpeg','gif','webp','bmp') "
                    "AND file_status != 'missing' AND curation_discarded_at IS NULL";
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (sqlite3* c : conns) {
      sqlite3_stmt* st = nullptr;
      // Prepared anew for each connection in each iteration, so compiling the statement is part of
      // the figure.
      sqlite3_prepare_v2(c, sql, -1, &st, nullptr);
      while (sqlite3_step(st) == SQLITE_ROW) sum += sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    }
    benchmark::DoNotOptimize(sum);
  }
  for (sqlite3* c : conns) sqlite3_close_v2(c);
}

void BM_LanTagList(benchmark::State& state) {
  Fixture& f = fixture();
  const db::LibraryContext& lib = *f.registry->primary();
  for (auto _ : state) {
    auto conn = lib.pool.get();
    server::DirectoryVisibility v = server::visible_directory_ids(*conn, server::AccessScope::LocalNetwork, false);
    std::optional<std::vector<std::int64_t>> visible;
    // An empty optional means no restriction, while an empty list would mean that no directory is
    // visible.
    if (!v.unrestricted) visible = std::vector<std::int64_t>(v.ids.begin(), v.ids.end());
    const auto live = services::visible_tag_counts(lib, visible, false);
    core::Json out = services::list_tags(*conn, services::TagListParams{}, live);
    if (out["total"] != kTags) state.SkipWithError("unexpected tag list");
    benchmark::DoNotOptimize(out);
  }
}

void BM_FloorShellTagList(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) run_shell(f.tag_script, state);
}

}  // namespace

// Wall time is used because the shell benchmarks do their work in a child process, which this
// process's CPU time would not show.
BENCHMARK(BM_TypedCollectionList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_FloorShellCollectionList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_RawScanOpenConnections)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_LanTagList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_FloorShellTagList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

BENCHMARK_MAIN();
