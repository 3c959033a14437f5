// Directory repair and the orphan-thumbnail sweep at 100,000 files, each against a floor of the
// same work done by standard tools in the same run:
//
//   BM_Repair100kPresent        run_directory_repair over 100,000 rows whose files are all in place
//                               (the walk, the name index, one autocommit UPDATE per row)
//   BM_FloorFindAndSqliteShell  `find` over the same tree, then the sqlite3 shell running the same
//                               100,000 autocommit UPDATEs on the same database (same PRAGMAs)
//   BM_OrphanSweep100k          sweep_orphan_thumbnails over 100,000 thumbnails, all of them known
//   BM_FloorFindAndHashSelect   `find` over the thumbnails folder plus the sqlite3 shell running the
//                               hash SELECT on the directory database and on library.db
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <fmt/core.h>

#include "core/log.h"
#include "db/directory_db.h"
#include "db/library.h"
#include "platform/process.h"
#include "services/library/directory_repair.h"

namespace {

namespace fs = std::filesystem;
using tessara::db::LibraryContext;

// 100 folders of 1,000 files make the 100,000 rows that BM_Repair100kPresent expects back as
// valid, so both constants can change without touching that check.
constexpr int kFolders = 100;
constexpr int kPerFolder = 1000;
// Inserted explicitly as the watch_directories id, so that the row, the pool and the database path
// all refer to the same directory.
constexpr std::int64_t kDirectoryId = 1;

fs::path make_temp_root() {
  std::string base = (fs::temp_directory_path() / "tessara-bench-XXXXXX").string();
  if (!::mkdtemp(base.data())) std::abort();
  return base;
}

// Sixteen zero-padded hex digits plus the terminator fill the 17-byte buffer exactly: 255 gives
// 00000000000000ff. The same n names a thumbnail and fills its row's file_hash, which is what
// makes the thumbnail known to the sweep.
std::string hash_of(int n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", n);
  return buf;
}

void touch(const fs::path& p) { std::ofstream(p).put('x'); }

// Shared by the four benchmarks, so none may change what the next one reads. root must stay the
// first member, because tree and update_script are initialised from it.
struct Fixture {
  fs::path root = make_temp_root();
  fs::path tree = root / "tree";
  fs::path update_script = root / "updates.sql";
  std::unique_ptr<LibraryContext> library;

  Fixture() {
    tessara::core::log::set_stdout(false);
    fs::create_directories(root / "lib");
    library = std::make_unique<LibraryContext>(tessara::db::open_library(root / "lib", "Bench"));
    library->pool.get()->execute("INSERT INTO watch_directories (id, path, name) VALUES (?1, ?2, 'bench')",
                                 kDirectoryId, tree.string());
    tessara::db::DbPool pool = tessara::db::directory_db_pool(library->directory_dbs, kDirectoryId);
    auto conn = pool.get();
    // One transaction spans all 200,000 inserts, which spares the set-up a commit per row.
    tessara::db::Transaction tx(*conn);
    // Closed, and so flushed, when the constructor returns, before a benchmark hands the script to
    // the shell.
    std::ofstream script(update_script);
    script << "PRAGMA busy_timeout = 60000;\nPRAGMA synchronous = NORMAL;\n";
    const fs::path thumbs = library->root / "thumbnails";
    for (int f = 0; f < kFolders; ++f) {
      fs::create_directories(tree / std::to_string(f));
      for (int i = 0; i < kPerFolder; ++i) {
        // Unique across folders: folder 2, file 5 gives 2005, stored as tree/2/f2005.png.
        const int n = f * kPerFolder + i;
        const fs::path file = tree / std::to_string(f) / fmt::format("f{}.png", n);
        touch(file);
        touch(thumbs / (hash_of(n) + ".webp"));
        conn->execute("INSERT INTO images (filename, file_hash) VALUES (?1, ?2)", file.filename().string(), hash_of(n));
        // Here last_insert_rowid is still the images row; after this insert it is the image_files
        // row, the id the UPDATE below needs.
        conn->execute("INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)", conn->last_insert_rowid(),
                      file.string());
        script << "UPDATE image_files SET file_exists = 1, file_status = 'available' WHERE id = "
               << conn->last_insert_rowid() << ";\n";
      }
    }
    tx.commit();
  }
  ~Fixture() {
    // The library is released before its files are deleted. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    library.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path directory_db() const { return tessara::db::directory_db_path(library->directory_dbs.directories(), kDirectoryId); }
};

// Built on the first call. Each benchmark calls it ahead of its loop, which keeps the set-up out
// of the timing.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs one command to its end, capturing up to 64 MiB of output since find prints 100,000 paths. A
// failure marks the benchmark as failed, but the caller still finishes the current iteration.
void run_tool(std::vector<std::string> argv, benchmark::State& state) {
  tessara::platform::ProcessOptions o;
  o.argv = std::move(argv);
  o.max_output_bytes = 64 << 20;
  const auto r = tessara::platform::run_process(o);
  if (!r.success()) state.SkipWithError(("tool failed: " + r.stderr_text).c_str());
}

void BM_Repair100kPresent(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto out = tessara::services::run_directory_repair(*f.library, kDirectoryId);
    if (out["valid"] != kFolders * kPerFolder) state.SkipWithError("not every row was valid");
  }
}

void BM_FloorFindAndSqliteShell(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    run_tool({"find", f.tree.string(), "-type", "f"}, state);
    // The dot command and its path form a single argument. The UPDATEs write the same values every
    // time, so the iterations repeat the same work.
    run_tool({"sqlite3", f.directory_db().string(), ".read " + f.update_script.string()}, state);
  }
}

void BM_OrphanSweep100k(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // Every thumbnail has a matching images row, so any removal is an error and would also shrink
    // the folder for later iterations.
    if (tessara::services::sweep_orphan_thumbnails(*f.library) != 0) state.SkipWithError("a known thumbnail went");
  }
}

void BM_FloorFindAndHashSelect(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string select = "SELECT file_hash FROM images WHERE file_hash IS NOT NULL";
  for (auto _ : state) {
    run_tool({"find", (f.library->root / "thumbnails").string(), "-type", "f"}, state);
    run_tool({"sqlite3", f.directory_db().string(), select}, state);
    run_tool({"sqlite3", (f.library->root / "library.db").string(), select}, state);
  }
}

// Wall time is what compares fairly here, as the CPU time of this process would miss the work done
// in the child tools.
BENCHMARK(BM_Repair100kPresent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FloorFindAndSqliteShell)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OrphanSweep100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FloorFindAndHashSelect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
