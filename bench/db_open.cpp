// First opens of directory databases: what the folder view and library-wide queries pay when they
// touch many watched directories for the first time after start-up.
//
//   BM_OpenExisting100   100 existing directory databases opened through directory_db_pool
//                        (connection, PRAGMA batch, schema script, migration check), pools kept
//   BM_CreateFresh100    100 new databases created and initialised the same way
//   BM_RawSqliteOpen100  the floor: sqlite3_open_v2 + the PRAGMA batch + one schema_version read
//
// Counters: per_open (wall time of one first open), rss_kib (resident memory with the 100 pools held
// and their idle connection open), rss_delta_kib (growth over the state before the opens).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include "core/log.h"
#include "db/directory_db.h"

namespace {

namespace fs = std::filesystem;
using tessara::db::DbPool;
using tessara::db::DirectoryDbs;

constexpr int kDirectories = 100;

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

fs::path make_temp_root() {
  std::string base = (fs::temp_directory_path() / "tessara-bench-XXXXXX").string();
  if (!::mkdtemp(base.data())) std::abort();
  return base;
}

struct Library {
  fs::path root = make_temp_root();
  ~Library() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// One library whose 100 directory databases exist already (created once, outside the timing).
const fs::path& existing_library() {
  static Library lib;
  static bool made = [] {
    tessara::core::log::set_stdout(false);
    DirectoryDbs dbs = tessara::db::new_directory_dbs(lib.root);
    for (int id = 1; id <= kDirectories; ++id) tessara::db::directory_db_pool(dbs, id);
    return true;
  }();
  (void)made;
  return lib.root;
}

void report(benchmark::State& state, long rss_before, long rss_after) {
  state.counters["per_open"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kDirectories,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["rss_kib"] = static_cast<double>(rss_after);
  state.counters["rss_delta_kib"] = static_cast<double>(rss_after - rss_before);
}

void BM_OpenExisting100(benchmark::State& state) {
  const fs::path& root = existing_library();
  tessara::core::log::set_stdout(false);
  long before = 0, after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto dbs = std::make_unique<DirectoryDbs>(tessara::db::new_directory_dbs(root));
    before = rss_kib();
    state.ResumeTiming();
    for (int id = 1; id <= kDirectories; ++id) benchmark::DoNotOptimize(tessara::db::directory_db_pool(*dbs, id));
    state.PauseTiming();
    after = rss_kib();
    dbs.reset();  // closes the 100 pools outside the timing
    state.ResumeTiming();
  }
  report(state, before, after);
}
BENCHMARK(BM_OpenExisting100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CreateFresh100(benchmark::State& state) {
  tessara::core::log::set_stdout(false);
  long before = 0, after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto lib = std::make_unique<Library>();
    auto dbs = std::make_unique<DirectoryDbs>(tessara::db::new_directory_dbs(lib->root));
    before = rss_kib();
    state.ResumeTiming();
    for (int id = 1; id <= kDirectories; ++id) benchmark::DoNotOptimize(tessara::db::directory_db_pool(*dbs, id));
    state.PauseTiming();
    after = rss_kib();
    dbs.reset();
    lib.reset();
    state.ResumeTiming();
  }
  report(state, before, after);
}
BENCHMARK(BM_CreateFresh100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawSqliteOpen100(benchmark::State& state) {
  const fs::path& root = existing_library();
  long before = 0, after = 0;
  std::vector<sqlite3*> conns;
  for (auto _ : state) {
    state.PauseTiming();
    before = rss_kib();
    state.ResumeTiming();
    for (int id = 1; id <= kDirectories; ++id) {
      sqlite3* db = nullptr;
      auto file = root / "directories" / (std::to_string(id) + ".db");
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                      nullptr);
      sqlite3_exec(db, tessara::db::kConnectionPragmas, nullptr, nullptr, nullptr);
      sqlite3_exec(db, "SELECT COALESCE(MAX(version), 0) FROM schema_version", nullptr, nullptr, nullptr);
      conns.push_back(db);
    }
    state.PauseTiming();
    after = rss_kib();
    for (auto* db : conns) sqlite3_close_v2(db);
    conns.clear();
    state.ResumeTiming();
  }
  report(state, before, after);
}
BENCHMARK(BM_RawSqliteOpen100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
