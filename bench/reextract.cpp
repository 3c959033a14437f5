// Metadata re-extraction of one directory: reading its present files and queueing one
// extract_metadata task each (with the per-image duplicate check) for 20,000 files.
//   build-dir/bench/bench_reextract
// Baseline in the same run: the 20,000 bare task INSERTs that the queueing ends with.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/events.h"
#include "core/json.h"
#include "core/log.h"
#include "db/library.h"
#include "core/app_state.h"
#include "services/library/metadata_reextraction.h"
#include "services/tasks/task_queue_control.h"

namespace {

using namespace tessara;

constexpr std::int64_t kFiles = 20'000;
constexpr std::int64_t kDirectory = 1;

// A throwaway library in a temporary folder, with one watch directory and its image rows. The
// image paths are only rows; no such files are written here. Each benchmark function builds its
// own.
struct BenchDirectory {
  std::filesystem::path root;
  std::shared_ptr<core::AppState> state;
  db::LibraryHandle library;

  BenchDirectory() {
    core::log::set_stdout(false);
    // `mkdtemp` replaces the six X characters in place, so it needs a writable string, and `root`
    // is taken only afterwards.
    std::string dir = (std::filesystem::temp_directory_path() / "tessara-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
    root = dir;
    state = std::make_shared<core::AppState>();
    state->libraries = std::make_shared<db::LibraryRegistry>(db::open_library(root, "Local Library"));
    state->events = std::make_shared<core::EventBus>();
    state->task_queue = std::make_shared<services::TaskQueue>();
    library = state->libraries->primary();
    library->pool.get()->execute("INSERT INTO watch_directories (id, path, name) VALUES (?1, '/media/gen', 'gen')",
                                 kDirectory);
    auto conn = db::directory_db_pool(library->directory_dbs, kDirectory).get();
    // One transaction covers all 40,000 inserts, which spares a commit for each row.
    db::Transaction tx(*conn);
    for (std::int64_t i = 1; i <= kFiles; ++i) {
      // The hash is the id as text, so no two images share one, while the filename is the same for
      // all.
      conn->execute("INSERT INTO images (id, filename, file_hash) VALUES (?1, 'f.png', ?2)", i, std::to_string(i));
      conn->execute("INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)", i,
                    "/media/gen/" + std::to_string(i) + ".png");
    }
    tx.commit();
  }
  // The state and the library handle are released before their folder is deleted. The `error_code`
  // overload keeps a failed removal from throwing out of the destructor.
  ~BenchDirectory() {
    state.reset();
    library.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // Run untimed before each pass. Tasks left from the previous pass would meet the duplicate
  // check, and fewer than 20,000 would be queued.
  void clear_queue() { library->pool.get()->exec("DELETE FROM task_queue"); }
};

void BM_ReextractDirectory(benchmark::State& state) {
  BenchDirectory dir;
  for (auto _ : state) {
    state.PauseTiming();
    dir.clear_queue();
    state.ResumeTiming();
    core::Json answer = services::queue_metadata_reextraction(dir.library, *dir.state, kDirectory);
    // Guards the measurement: a pass that skipped files would look faster than it is.
    if (answer["queued"] != kFiles) state.SkipWithError("not every file was queued");
  }
  state.counters["files"] = static_cast<double>(kFiles);
}
BENCHMARK(BM_ReextractDirectory)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BareTaskInsertsBaseline(benchmark::State& state) {
  BenchDirectory dir;
  for (auto _ : state) {
    state.PauseTiming();
    dir.clear_queue();
    state.ResumeTiming();
    // Each pass builds and serializes its payload, takes a connection from the pool and runs one
    // INSERT with no transaction around the loop, so all of that is part of the baseline's time.
    for (std::int64_t i = 1; i <= kFiles; ++i) {
      core::Json payload{{"directory_id", kDirectory},
                         {"image_id", i},
                         {"image_path", "/media/gen/" + std::to_string(i) + ".png"},
                         {"library_id", dir.library->uuid}};
      auto conn = dir.library->pool.get();
      conn->execute(
          "INSERT INTO task_queue (task_type, payload, status, priority, attempts, created_at) "
          "VALUES (?1, ?2, ?3, ?4, 0, datetime('now'))",
          "extract_metadata", core::dump_compact(payload), "pending", 1);
    }
  }
  state.counters["files"] = static_cast<double>(kFiles);
}
BENCHMARK(BM_BareTaskInsertsBaseline)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
