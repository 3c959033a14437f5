// The continue-watching list over 5,000 unfinished rows spread over 50 directory databases, most of
// them no longer resolving (items gone, rows from older versions without a library), against the
// sqlite3 shell running the listing's SELECT on the same library.db in the same run:
//
//   BM_ContinueWatchingLan   the route's work for a LAN caller (limit 20): read every unfinished row,
//                            resolve each until 20 are accepted, visibility, folder checks
//   BM_FloorShellListingRead the sqlite3 shell: the listing SELECT alone (output discarded)
//
// Each reports the median (p50_ms) of its iterations beside Google Benchmark's mean.
//
//   build/bench/bench_continue_watching
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

#include <fmt/core.h>

#include "core/log.h"
#include "db/directory_db.h"
#include "db/library.h"
#include "platform/process.h"
#include "server/access_scope.h"
#include "services/streaming/watch_history.h"

namespace {

namespace fs = std::filesystem;
using namespace tessara;

constexpr int kDirectories = 50;
constexpr int kImagesPerDirectory = 200;
constexpr int kRows = 5'000;
// Of the rows, oldest last: the walk meets the gone ones first.
constexpr int kLegacyWithoutDirectory = 100;  // each searched in every directory database
constexpr int kLegacyWithDirectory = 900;
constexpr int kResolving = 40;  // the oldest rows: the only ones listed

constexpr const char* kListingSql =
    "SELECT image_id, playback_position, duration, completed, last_watched, directory_id, library_id "
    "FROM watch_history WHERE completed = 0 AND playback_position > 0 ORDER BY last_watched DESC;";

struct Fixture {
  fs::path root;
  std::shared_ptr<db::LibraryRegistry> registry;

  Fixture() {
    core::log::set_stdout(false);
    std::string base = (fs::temp_directory_path() / "tessara-bench-XXXXXX").string();
    if (!::mkdtemp(base.data())) std::abort();
    root = base;
    fs::create_directories(root / "lib");
    registry = std::make_shared<db::LibraryRegistry>(db::open_library(root / "lib", "Bench"));
    const db::LibraryContext& lib = *registry->primary();
    for (int d = 1; d <= kDirectories; ++d) {
      const fs::path folder = root / fmt::format("videos{}", d);
      fs::create_directories(folder);
      lib.pool.get()->execute("INSERT INTO watch_directories (id, path, lan_visible) VALUES (?1, ?2, 1)", d,
                              folder.string());
      auto conn = db::directory_db_pool(lib.directory_dbs, d).get();
      db::Transaction tx(*conn);
      for (int i = 1; i <= kImagesPerDirectory; ++i) {
        // Ids are unique across directories, so a row without a directory resolves to one item.
        const int id = d * 10'000 + i;
        conn->execute("INSERT INTO images (id, filename, file_hash) VALUES (?1, ?2, ?3)", id, fmt::format("{}.mp4", id),
                      fmt::format("h{}", id));
      }
      tx.commit();
    }
    auto conn = lib.pool.get();
    db::Transaction tx(*conn);
    for (int r = 0; r < kRows; ++r) {
      const int d = r % kDirectories + 1;
      const std::string when = fmt::format("-{} seconds", r);
      const bool resolving = r >= kRows - kResolving;
      const int image = resolving ? d * 10'000 + r % kImagesPerDirectory + 1 : 9'000'000 + r;  // gone unless resolving
      if (!resolving && r < kLegacyWithoutDirectory) {
        conn->execute("INSERT INTO watch_history (image_id, playback_position, duration, last_watched) VALUES "
                      "(?1, 10, 100, datetime('2024-01-01 00:00:00', ?2))",
                      image, when);
      } else if (!resolving && r < kLegacyWithoutDirectory + kLegacyWithDirectory) {
        conn->execute("INSERT INTO watch_history (image_id, directory_id, playback_position, duration, last_watched) "
                      "VALUES (?1, ?2, 10, 100, datetime('2024-01-01 00:00:00', ?3))",
                      image, d, when);
      } else {
        conn->execute("INSERT INTO watch_history (library_id, directory_id, image_id, playback_position, duration, "
                      "last_watched) VALUES (?1, ?2, ?3, 10, 100, datetime('2024-01-01 00:00:00', ?4))",
                      lib.uuid, d, image, when);
      }
    }
    tx.commit();
  }
  ~Fixture() {
    registry.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void report_median(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
}

void BM_ContinueWatchingLan(benchmark::State& state) {
  Fixture& f = fixture();
  services::streaming::DirectoryVisibilityQuery visibility = [](db::Connection& conn) {
    auto v = server::visible_directory_ids(conn, server::AccessScope::LocalNetwork, false);
    return v.unrestricted ? std::nullopt : std::optional(std::move(v.ids));
  };
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    core::Json out = services::streaming::continue_watching(*f.registry, 20, visibility);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (out["total"] != 20) state.SkipWithError("unexpected listing");
    benchmark::DoNotOptimize(out);
  }
  report_median(state, ms);
}

void BM_FloorShellListingRead(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    platform::ProcessOptions o;
    o.argv = {"sqlite3", "-batch", (f.root / "lib" / "library.db").string(), kListingSql};
    const auto r = platform::run_process(o);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!r.success()) state.SkipWithError(("sqlite3 failed: " + r.stderr_text).c_str());
  }
  report_median(state, ms);
}

}  // namespace

BENCHMARK(BM_ContinueWatchingLan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);
BENCHMARK(BM_FloorShellListingRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

BENCHMARK_MAIN();
