// Catalogue migration into library.db: 10,000 images (one file row and three tag links each) in 20
// directory databases, copied directory by directory as a run does, then the same again with
// everything already present (all skipped).
//   build-dir/bench/bench_catalogue_migration
// Baseline in the same run: `cp -a` of the same `directories` folder.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/log.h"
#include "db/library.h"
#include "platform/process.h"
#include "services/library/catalogue_migration.h"

namespace {

using namespace tessara;

// Builds a throwaway library on disk and times copying its directory databases into the main one,
// first into emptied tables and then over rows already there. Each benchmark makes its own
// BenchLibrary outside the timed loop, so setup is not measured and no rows carry over between
// benchmarks. migrate_all does one whole pass and clear_main undoes it. Both migration benchmarks
// check the counts, 20 * 500 = 10,000, so a pass that did less work is reported as an error.
constexpr int kDirectories = 20;
constexpr int kImagesEach = 500;

struct BenchLibrary {
  std::filesystem::path root;
  std::optional<db::LibraryContext> library;

  BenchLibrary() {
    core::log::set_stdout(false);
    // mkdtemp writes the chosen name over the XXXXXX in place, so the path has to sit in a mutable
    // string.
    std::string dir = (std::filesystem::temp_directory_path() / "tessara-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
    root = dir;
    std::filesystem::create_directories(root / "lib");
    library.emplace(db::open_library(root / "lib", "Local Library"));
    auto main = library->pool.get();
    main->exec("INSERT INTO tags (name) VALUES ('a'), ('b'), ('c')");
    for (int d = 1; d <= kDirectories; ++d) {
      main->execute("INSERT INTO watch_directories (id, path, name) VALUES (?1, ?2, ?3)", d, fmt::format("/media/d{}", d),
                    fmt::format("d{}", d));
      auto conn = db::directory_db_pool(library->directory_dbs, d).get();
      // One transaction per directory database, so its 1,500 insert statements share a single
      // commit.
      db::Transaction tx(*conn);
      for (int i = 0; i < kImagesEach; ++i) {
        const std::string name = fmt::format("{}-{}", d, i);
        conn->execute(
            "INSERT INTO images (filename, file_hash, width, height, file_size, prompt) VALUES (?1, ?2, 512, 512, 1000, "
            "'a prompt of some length')",
            fmt::format("{}.png", name), name);
        // Read before the next insert, which would replace it with the rowid of the image_files
        // row.
        const auto id = conn->last_insert_rowid();
        conn->execute("INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)", id,
                      fmt::format("/media/d{}/{}.png", d, name));
        conn->execute("INSERT INTO image_tags (image_id, tag_id, confidence) VALUES (?1, 1, 0.9), (?1, 2, 0.8), (?1, 3, 0.7)", id);
      }
      tx.commit();
    }
  }
  // Lets go of the library before deleting its folder; the error_code overload keeps a failed
  // removal from throwing out of the destructor.
  ~BenchLibrary() {
    library.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // Rows that refer to images are deleted before images itself. Tags and watch_directories stay,
  // because only the constructor inserts them.
  void clear_main() {
    library->pool.get()->exec(
        "DELETE FROM image_tags; DELETE FROM image_files; DELETE FROM images; DELETE FROM migration_journal;");
  }
  // Adds to *skipped without clearing it, so the caller must zero it before each pass it checks.
  std::uint64_t migrate_all(std::uint64_t* skipped) {
    std::int64_t run = 0;
    {
      auto main = library->pool.get();
      run = services::begin_journal_run(*main);
    }
    std::uint64_t migrated = 0;
    for (int d = 1; d <= kDirectories; ++d) {
      const auto r = services::migrate_directory(*library, d, fmt::format("d{}", d), run);
      migrated += r.migrated;
      *skipped += r.skipped;
    }
    return migrated;
  }
};

void BM_MigrateCatalogue(benchmark::State& state) {
  BenchLibrary lib;
  {
    auto main = lib.library->pool.get();
    // clear_main deletes from migration_journal before the first pass begins a run, so the table
    // must exist by then.
    services::ensure_migration_journal(*main);
  }
  for (auto _ : state) {
    state.PauseTiming();
    lib.clear_main();
    state.ResumeTiming();
    std::uint64_t skipped = 0;
    if (lib.migrate_all(&skipped) != kDirectories * kImagesEach || skipped != 0) state.SkipWithError("wrong counts");
  }
  state.counters["images"] = kDirectories * kImagesEach;
}
BENCHMARK(BM_MigrateCatalogue)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_MigrateCatalogueAllSkipped(benchmark::State& state) {
  BenchLibrary lib;
  std::uint64_t skipped = 0;
  // Untimed first pass that copies everything, leaving the timed passes only images already
  // present.
  lib.migrate_all(&skipped);
  for (auto _ : state) {
    skipped = 0;
    lib.migrate_all(&skipped);
    if (skipped != kDirectories * kImagesEach) state.SkipWithError("not every image was skipped");
  }
}
BENCHMARK(BM_MigrateCatalogueAllSkipped)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_CopyDirectoriesBaseline(benchmark::State& state) {
  BenchLibrary lib;
  for (auto _ : state) {
    state.PauseTiming();
    // cp -a into an existing folder would nest the source inside it, so the last copy is removed
    // first, untimed. On the first pass there is nothing to remove, which remove_all accepts.
    std::filesystem::remove_all(lib.root / "copy");
    state.ResumeTiming();
    platform::ProcessOptions o;
    o.argv = {"cp", "-a", (lib.root / "lib" / "directories").string(), (lib.root / "copy").string()};
    auto child = platform::Child::spawn(o);
    if (child.wait().code != 0) state.SkipWithError("cp failed");
  }
}
BENCHMARK(BM_CopyDirectoriesBaseline)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
