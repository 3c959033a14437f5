// Library administration over large libraries, each beside its floor in the same run:
//  - stats: the statistics and the untagged count over many directory databases; the floor is the
//    `sqlite3` shell running the same statements on the same files (its own `.timer` figures, so
//    process start and file opening stay out).
//  - queue: the task list (first page, run order) plus the queue summary over a long task_queue;
//    the floor is `sqlite3` running the same five statements on the same library.db.
//  - ages: detect-ages queuing one task per image; the floor is the bare INSERT of the same
//    payloads, one autocommit statement each, as enqueue ends with.
//
//   build/bench/bench_library_admin [stats|queue|ages|all] [runs=20]
// Sizes: stats 100 directories x 10,000 images; queue 200,000 rows; ages 20 directories x 5,000.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_library.h"
#include "core/json.h"
#include "core/log.h"
#include "db/directory_db.h"
#include "db/library.h"
#include "platform/process.h"
#include "services/library/library_stats.h"
#include "services/tasks/tagging_jobs.h"
#include "services/tasks/task_overview.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tessara;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// User plus system CPU time of this process over all its threads, in ms; child processes such as
// the sqlite3 shell are not in it. Seconds and microseconds are summed apart and need no carry:
// 1.2 s user and 0.9 s system give 1000 + 1100 = 2100 ms.
double cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// Sorts its own copy, so the caller's samples keep their run order. The vector must not be empty,
// since `size() - 1` would wrap.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Rounds to the nearest rank. With 20 samples, p = 0.95 gives 0.95 * 19 + 0.5 = 18.55, so index
  // 18, the second largest; p = 0.5 gives index 10, the eleventh smallest.
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void print_row(const char* what, const std::vector<double>& ms) {
  std::printf("%-44s p50 %8.2f ms  p95 %8.2f ms  max %8.2f ms  (%zu runs)\n", what, percentile(ms, 0.5),
              percentile(ms, 0.95), *std::max_element(ms.begin(), ms.end()), ms.size());
}

using bench::BenchLibrary;

// Per directory `images` images, each with one file row; ratings and favourites vary, one in five
// files is missing, and two images in three carry two tags.
void build_directories(const BenchLibrary& lib, int directories, int images) {
  for (int d = 1; d <= directories; ++d) {
    auto conn = db::directory_db_pool(lib.primary().directory_dbs, d).get();
    // One transaction per directory; without it each of the three inserts per image would be a
    // commit of its own.
    db::Transaction tx(*conn);
    static constexpr const char* kRatings[] = {"pg", "pg13", "r", "x", "xxx"};
    for (int i = 1; i <= images; ++i) {
      // The hash joins directory and image number in hex, so no two images of the library share
      // one. For directory 2, image 10 it is 000000020000000a.
      conn->execute("INSERT INTO images (id, filename, file_hash, rating, is_favorite) VALUES (?1, ?2, ?3, ?4, ?5)", i,
                    fmt::format("IMG_{:05}.png", i), fmt::format("{:08x}{:08x}", d, i), kRatings[i % 5],
                    i % 7 == 0 ? 1 : 0);
      // The missing files are those with i % 5 == 0, the same images that get the rating "pg"
      // above, so the two are not independent in this data.
      conn->execute("INSERT INTO image_files (image_id, original_path, file_status) VALUES (?1, ?2, ?3)", i,
                    fmt::format("/media/library/dir{:03}/IMG_{:05}.png", d, i), i % 5 == 0 ? "missing" : "available");
      // The two tag ids come from separate ranges, 1 to 50 and 51 to 100, so an image never gets
      // the same tag twice. Image 52 gets tags 3 and 53. Of 10,000 images, 3,333 stay untagged.
      if (i % 3 != 0)
        conn->execute("INSERT INTO image_tags (image_id, tag_id) VALUES (?1, ?2), (?1, ?3)", i, 1 + i % 50,
                      51 + i % 50);
    }
    tx.commit();
  }
}

// Runs `script` in the sqlite3 shell with `.timer on` and sums the "real" seconds it reports, in ms.
double sqlite3_statement_ms(const fs::path& scratch, const std::string& script) {
  const fs::path file = scratch / "bench-script.sql";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before the shell reads it.
  std::ofstream(file) << ".timer on\n" << script;
  platform::ProcessOptions options;
  // The shell starts on an in-memory database; the scripts pick their real files with `.open`.
  options.argv = {"sqlite3", "-batch", ":memory:", ".read " + file.string()};
  const platform::ProcessResult r = platform::run_process(options);
  if (!r.success()) throw std::runtime_error("sqlite3 failed: " + r.stderr_text);
  double total = 0;
  std::istringstream lines(r.stdout_text);
  std::string line;
  while (std::getline(lines, line)) {
    // Other lines are query results and are passed over. The prefix is 15 characters long, so
    // `substr(15)` starts at the number, and `stod` stops at the blank after it. Two lines with
    // 0.002 and 0.010 add up to 12 ms.
    if (!line.starts_with("Run Time: real ")) continue;
    total += std::stod(line.substr(15));
  }
  return total * 1000.0;
}

void bench_stats(int runs) {
  constexpr int kDirectories = 100;
  constexpr int kImages = 10'000;
  BenchLibrary lib;
  auto started = Clock::now();
  build_directories(lib, kDirectories, kImages);
  std::printf("stats: %d directories x %d images built in %.1f s\n", kDirectories, kImages, ms_since(started) / 1000);

  // The first call opens every directory's pool; the program keeps them open afterwards.
  started = Clock::now();
  // Kept apart from the measured runs, as it also pays for opening the pools. The two totals
  // printed next let a reader check the data: by construction, 100 directories hold 1,000,000
  // images, 333,300 of them without tags.
  auto stats = services::library_stats(lib.primary());
  auto untagged = services::untagged_image_count(lib.primary());
  std::printf("first call (opens %d pools): %.1f ms; total_images %lld, untagged %lld\n", kDirectories,
              ms_since(started), static_cast<long long>(stats["total_images"].get<std::int64_t>()),
              static_cast<long long>(untagged));

  std::vector<double> both, stats_only, untagged_only;
  const double cpu_before = cpu_ms();
  for (int r = 0; r < runs; ++r) {
    auto t = Clock::now();
    stats = services::library_stats(lib.primary());
    stats_only.push_back(ms_since(t));
    t = Clock::now();
    untagged = services::untagged_image_count(lib.primary());
    untagged_only.push_back(ms_since(t));
    // Summed per run, so the combined row shows percentiles of real pairs; adding the two separate
    // p95 values would not give the p95 of the sum.
    both.push_back(stats_only.back() + untagged_only.back());
  }
  print_row("statistics", stats_only);
  print_row("untagged count", untagged_only);
  print_row("statistics + untagged count", both);
  // A figure above the wall time of the pair means that the work ran on several threads.
  std::printf("CPU per statistics + untagged count: %.1f ms\n", (cpu_ms() - cpu_before) / runs);

  std::string script;
  // One shell process goes through all the databases, switching with `.open`; its timer reports
  // the statements, five per directory, and not the switches.
  for (const std::int64_t id : db::list_directory_db_ids(lib.primary().directory_dbs.directories())) {
    script += ".open " + db::directory_db_path(lib.primary().directory_dbs.directories(), id).string() + "\n";
    script +=
        "SELECT COUNT(*) FROM images;\n"
        "SELECT COUNT(*) FROM images WHERE is_favorite = 1;\n"
        "SELECT rating, COUNT(*) FROM images GROUP BY rating;\n"
        "SELECT COUNT(*) FROM image_files WHERE file_status = 'missing';\n"
        "SELECT COUNT(*) FROM images WHERE id NOT IN (SELECT DISTINCT image_id FROM image_tags);\n";
  }
  // The last four counts come from the library's own database, not from a directory's.
  script += ".open " + (lib.root / "library.db").string() + "\n";
  script +=
      "SELECT COUNT(*) FROM tags;\nSELECT COUNT(*) FROM watch_directories;\n"
      "SELECT COUNT(*) FROM task_queue WHERE status = 'pending';\n"
      "SELECT COUNT(*) FROM task_queue WHERE status = 'processing';\n";
  std::vector<double> floor;
  // The floor gets a quarter of the runs but at least three: 20 runs give 5, and 8 runs give 3.
  for (int r = 0; r < std::max(3, runs / 4); ++r) floor.push_back(sqlite3_statement_ms(lib.root, script));
  print_row("floor: sqlite3, same statements and files", floor);
}

void bench_queue(int runs) {
  constexpr int kRows = 200'000;
  BenchLibrary lib;
  auto started = Clock::now();
  {
    auto conn = lib.primary().pool.get();
    // A single transaction for all 200,000 rows, as this setup is not what is being measured.
    db::Transaction tx(*conn);
    static constexpr const char* kTypes[] = {"tag", "scan_directory", "verify_files", "age_detect",
                                             "extract_metadata"};
    for (int i = 0; i < kRows; ++i) {
      // Mostly finished rows, as a queue that is cleared now and then looks.
      const int r = i % 100;
      // Per 100 rows: 70 completed, 15 pending, 8 failed, 6 cancelled and 1 processing. Over the
      // whole table that is 140,000, 30,000, 16,000, 12,000 and 2,000.
      const char* status = r < 70 ? "completed" : r < 85 ? "pending" : r < 93 ? "failed" : r < 99 ? "cancelled" : "processing";
      // Later rows are newer: row 0 is created 200,000 seconds ago and the last one 1 second ago.
      // Only failed rows carry attempts and an error message, and pending and processing rows get
      // a NULL completion time. Completion times repeat every 3,600 rows, so sorting by them meets
      // ties.
      conn->execute(
          "INSERT INTO task_queue (task_type, payload, status, priority, attempts, error_message, created_at, "
          "completed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now', ?7), ?8)",
          kTypes[i % 5], fmt::format(R"({{"directory_id":{},"image_id":{}}})", 1 + i % 40, i), status,
          (i % 3) * 5, r >= 85 && r < 93 ? 3 : 0, r >= 85 && r < 93 ? "boom" : nullptr,
          fmt::format("-{} seconds", kRows - i),
          std::string_view(status) == "pending" || std::string_view(status) == "processing"
              ? std::optional<std::string>()
              : std::optional<std::string>(fmt::format("2025-01-01 00:{:02}:{:02}", (i / 60) % 60, i % 60)));
    }
    tx.commit();
  }
  std::printf("queue: %d rows written in %.1f s\n", kRows, ms_since(started) / 1000);

  // The same connection serves every run, so opening it is not part of the samples.
  auto conn = lib.primary().pool.get();
  std::vector<double> list, summary, both, filtered;
  for (int r = 0; r < runs; ++r) {
    auto t = Clock::now();
    auto page = services::list_tasks(*conn, {});
    list.push_back(ms_since(t));
    t = Clock::now();
    auto status = services::queue_status(*conn);
    summary.push_back(ms_since(t));
    both.push_back(list.back() + summary.back());
    // The table holds far more than one page, so anything but 50 tasks means the list did not do
    // the work that the floor's LIMIT 50 does. The run is then ended rather than reported.
    if (page["tasks"].size() != 50) throw std::runtime_error("short page");
    t = Clock::now();
    // Failed tasks of type "tag", from offset 100. Among each 100 rows, numbers 85 and 90 are both
    // failed and "tag", which makes 4,000 matches, so the page at this offset is well inside the
    // data. The floor has no counterpart for this query.
    auto failed = services::list_tasks(*conn, {std::string("failed"), std::string("tag"), std::nullopt, 100});
    filtered.push_back(ms_since(t));
  }
  print_row("task list, first page", list);
  print_row("queue summary", summary);
  print_row("task list + summary", both);
  print_row("task list, status+type filter, offset 100", filtered);

  // The rows go to /dev/null. The statements mirror the list and the summary timed above, so a
  // change to the queries of `list_tasks` or `queue_status` has to be carried over here for the
  // floor to stay comparable.
  const std::string script =
      ".open " + (lib.root / "library.db").string() +
      "\n.output /dev/null\n"
      "SELECT COUNT(*) FROM task_queue ;\n"
      "SELECT id, task_type, payload, status, priority, attempts, error_message, next_attempt_at, created_at, "
      "started_at, completed_at FROM task_queue  ORDER BY CASE status WHEN 'processing' THEN 0 "
      "WHEN 'pending' THEN 1 WHEN 'failed' THEN 2 WHEN 'cancelled' THEN 3 WHEN 'completed' THEN 4 ELSE 5 END, "
      "priority DESC, created_at DESC LIMIT 50 OFFSET 0;\n"
      "SELECT status, COUNT(*) FROM task_queue GROUP BY status;\n"
      "SELECT task_type, COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing') GROUP BY task_type;\n"
      "SELECT id, task_type, error_message, attempts FROM task_queue WHERE status = 'failed' "
      "ORDER BY completed_at DESC LIMIT 10;\n";
  std::vector<double> floor;
  for (int r = 0; r < runs; ++r) floor.push_back(sqlite3_statement_ms(lib.root, script));
  print_row("floor: sqlite3 list + summary statements", floor);
}

void bench_ages() {
  constexpr int kDirectories = 20;
  constexpr int kImages = 5'000;
  double queued_ms = 0, bare_ms = 0;
  std::int64_t queued = 0;
  {
    // The scope ends this library before the floor builds its own. Its images are written before
    // the clock starts, so only the queuing is timed.
    BenchLibrary lib;
    build_directories(lib, kDirectories, kImages);
    const auto t = Clock::now();
    queued = services::queue_age_detection(*lib.state);
    queued_ms = ms_since(t);
  }
  // The floor: the same rows inserted bare, one autocommit statement each as a lone enqueue does,
  // and in transactions of 500 as the route batches them.
  auto bare = [&](bool batched) {
    BenchLibrary lib;
    const auto t = Clock::now();
    auto conn = lib.primary().pool.get();
    std::optional<db::Transaction> tx;
    int in_batch = 0;
    for (int d = 1; d <= kDirectories; ++d) {
      for (int i = 1; i <= kImages; ++i) {
        // Opened only when an insert is about to follow, so no empty transaction is left after the
        // last full batch.
        if (batched && !tx) tx.emplace(*conn, db::Transaction::Mode::Immediate);
        conn->execute(
            "INSERT INTO task_queue (task_type, payload, status, priority, attempts, created_at) "
            "VALUES (?1, ?2, ?3, ?4, 0, datetime('now'))",
            "age_detect",
            fmt::format(R"({{"directory_id":{},"image_id":{},"library_id":"{}"}})", d, i, lib.primary().uuid),
            "pending", 5);
        // `in_batch` counts only in batched mode, because the left side is tested first. After the
        // commit the optional is emptied, which makes the next insert open a new transaction. The
        // 100,000 rows make exactly 200 batches.
        if (batched && ++in_batch == 500) {
          tx->commit();
          tx.reset();
          in_batch = 0;
        }
      }
    }
    // Commits a last batch that is not full. With the present sizes nothing is left over, but a
    // row count that is not a multiple of 500 would need it.
    if (tx) tx->commit();
    return ms_since(t);
  };
  // Each variant is measured once, as a single pass already makes 100,000 inserts.
  bare_ms = bare(false);
  const double batched_ms = bare(true);
  std::printf(
      "detect-ages, %d x %d images: %lld queued in %.1f s; floor: bare inserts %.1f s autocommit, %.1f s in "
      "batches of 500\n",
      kDirectories, kImages, static_cast<long long>(queued), queued_ms / 1000, bare_ms / 1000, batched_ms / 1000);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "all";
  // The lower bound of 1 keeps the sample vectors non-empty, which `percentile` and the division
  // by `runs` rely on. Text that is not a number reads as 0 and so becomes 1 run.
  const int runs = std::clamp(argc > 2 ? std::atoi(argv[2]) : 20, 1, 1000);
  if (which == "stats" || which == "all") bench_stats(runs);
  if (which == "queue" || which == "all") bench_queue(runs);
  // Takes no run count; the second argument has no effect on this part.
  if (which == "ages" || which == "all") bench_ages();
  return 0;
}
