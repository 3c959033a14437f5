/*
 * Exercises the jobs that follow the building of the state: mounting libraries, allowing watched
 * folders as assets, starting the task queue, and finally the whole sequence. A test puts rows
 * into the primary library's database, runs a job, and judges it by the captured log, the
 * registered libraries or the rows left behind. Log lines compared as a list first pass through
 * messages, which drops those whose timing varies. Tests that start the queue must clear its
 * shared running flag afterwards, because that flag is what lets the workers end.
 */
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/auto_mount.h"
#include "app/background_workers.h"
#include "support/scoped_env.h"
#include "core/log.h"
#include "core/run_coroutine.h"
#include "db/library.h"
#include "platform/shell.h"
#include "core/app_state.h"
#include "services/desktop/asset_scope.h"
#include "services/watcher/directory_watcher.h"
#include "services/desktop/svp_manager_bridge.h"
#include "services/tasks/task_queue_control.h"
#include "services/tasks/task_queue_start.h"
#include "support/test_env.h"

namespace tessara::app {
namespace {

namespace fs = std::filesystem;
using tessara::testing::run_coroutine;
using tessara::testing::ScopedEnv;
using tessara::testing::TempDir;

std::shared_ptr<core::AppState> make_state(const fs::path& dir) {
  return build_app_state(dir, 8790, std::make_shared<services::SvpManagerBridge>("/tmp/s"));
}

void sql(core::AppState& s, const std::string& text) { s.libraries->primary()->pool.get()->exec(text); }

// Creates a library folder and returns its uuid.
std::string make_library(const fs::path& root) {
  fs::create_directories(root);
  // The opened library is dropped on return; what remains is the library.db on disk, ready to be
  // mounted by path.
  return db::open_library(root, "temp").uuid;
}

// From the level on ("[WARN] [Libraries] ..."), without the task workers' own start lines.
std::vector<std::string> messages(const core::log::Capture& cap) {
  std::vector<std::string> out;
  for (auto& l : cap.lines()) {
    if (l.find("[TaskQueue] Worker ") != std::string::npos) continue;
    if (l.find(" guardian st") != std::string::npos) continue;
    // The watcher's start routine runs beside the rest on the blocking pool.
    if (l.find("][tessara_lib::services::directory_watcher][") != std::string::npos) continue;
    // The hardware-encoder probe starts with the state and logs whenever it finishes.
    if (l.find("][tessara_lib::services::transcode][") != std::string::npos) continue;
    // The first "] " closes the level, and the backward search from there finds the bracket that
    // opens it. "[x][tessara_lib::server::state][WARN] [Libraries] m" becomes "[WARN] [Libraries]
    // m", so the tests need not know the prefix.
    out.push_back(l.substr(l.rfind('[', l.find("] "))));
  }
  return out;
}

// Worker options for starts under test: the queue is paused while it starts, so the workers claim
// nothing, and they look at their flags often, so they end soon after the test clears `running`.
services::TaskWorkerOptions quick_workers() {
  services::TaskWorkerOptions o;
  o.timings.pause_poll = std::chrono::milliseconds(10);
  o.timings.idle_wait = std::chrono::milliseconds(10);
  return o;
}

// The guardians' waits as short, so they end soon after the test clears `running`.
services::GuardianTimings quick_guardians() {
  const std::chrono::milliseconds ms(10);
  return {ms, ms, ms};
}

void run_then_stop_workers(core::AppState& state, boost::asio::awaitable<void> start) {
  // Must come before the start runs, or a worker could claim one of the rows the test is about to
  // count.
  state.task_queue->paused->store(true);
  // The closure is a named local because the coroutine reads its captured state after resuming,
  // and a temporary would be gone by then. The start is passed by value, so the coroutine frame
  // owns it.
  auto body = [&state](boost::asio::awaitable<void> s) -> boost::asio::awaitable<void> {
    co_await std::move(s);
    state.task_queue->running->store(false);
  };
  run_coroutine(body(std::move(start)));
}

TEST(AutoMount, MountsInOrderSkipsUnavailableAndWarnsOnUuidMismatch) {
  TempDir tmp;
  auto state = make_state(tmp / "data");
  std::string uuid_b = make_library(tmp / "lib-b");
  make_library(tmp / "lib-c");  // its row names another uuid
  fs::create_directories(tmp / "empty");
  // Rows are inserted out of mount order on purpose: sorted, they are Gone 0, C 1, B 2, Manual 3.
  // Manual has auto_mount 0 and points at a valid library, so only that flag keeps it out.
  sql(*state, "INSERT INTO mounted_libraries (uuid, name, path, auto_mount, mount_order) VALUES "
              "('" + uuid_b + "', 'B', '" + (tmp / "lib-b").string() + "', 1, 2),"
              "('expected-uuid', 'C', '" + (tmp / "lib-c").string() + "', 1, 1),"
              "('gone', 'Gone', '" + (tmp / "empty").string() + "', 1, 0),"
              "('manual', 'Manual', '" + (tmp / "lib-b").string() + "', 0, 3)");

  core::log::Capture cap;
  auto_mount_libraries(*state);
  // The uuid that lib-c carries itself, needed for the warning text because make_library's result
  // was not kept.
  const std::string c_uuid = db::ensure_library_uuid(tmp / "lib-c");
  // Comparing the whole list also proves the order and that Manual left no line.
  EXPECT_EQ(messages(cap), (std::vector<std::string>{
                               "[WARN] [Libraries] Skipping auto-mount for 'Gone' at " + (tmp / "empty").string() +
                                   ": library.db is unavailable",
                               "[WARN] [Libraries] UUID mismatch for 'C': expected expected-uuid, got " + c_uuid,
                               "[INFO] [Libraries] Auto-mounted library 'C' from " + (tmp / "lib-c").string(),
                               "[INFO] [Libraries] Auto-mounted library 'B' from " + (tmp / "lib-b").string(),
                           }));
  for (auto& l : cap.lines()) {
    if (l.find("[Libraries]") != std::string::npos) {
      EXPECT_NE(l.find("[tessara_lib::server::state]"), std::string::npos) << l;
    }
  }
  EXPECT_TRUE(static_cast<bool>(db::library_context(*state->libraries, uuid_b)));
  EXPECT_TRUE(static_cast<bool>(db::library_context(*state->libraries, c_uuid)));
  // After a mismatch the library is registered under the uuid from its folder, not under the one
  // in the row.
  EXPECT_FALSE(static_cast<bool>(db::library_context(*state->libraries, "expected-uuid")));

  auto conn = state->libraries->primary()->pool.get();
  // The timestamp goes to the row's own uuid, also after a mismatch.
  EXPECT_FALSE(conn->query_one<std::optional<std::string>>(
                       "SELECT last_mounted_at FROM mounted_libraries WHERE uuid = 'expected-uuid'")
                   .value_or("")
                   .empty());
  // A skipped library keeps a NULL timestamp; the optional inside query_one tells NULL apart from
  // a stored text.
  EXPECT_FALSE(conn->query_one<std::optional<std::string>>("SELECT last_mounted_at FROM mounted_libraries WHERE uuid = 'gone'")
                   .has_value());
}

TEST(AutoMount, FolderThatIsNotALibraryIsLoggedAndSkipped) {
  TempDir tmp;
  auto state = make_state(tmp / "data");
  fs::create_directories(tmp / "broken/library.db");  // a folder, not a file
  std::string uuid_ok = make_library(tmp / "ok");
  sql(*state, "INSERT INTO mounted_libraries (uuid, name, path, auto_mount, mount_order) VALUES "
              "('x', 'Broken', '" + (tmp / "broken").string() + "', 1, 0),"
              "('" + uuid_ok + "', 'Ok', '" + (tmp / "ok").string() + "', 1, 1)");
  core::log::Capture cap;
  auto_mount_libraries(*state);
  EXPECT_EQ(cap.count("[Libraries] Skipping auto-mount for 'Broken'"), 1u);
  // Broken comes first in mount order, so this shows that one failed library does not end the
  // loop.
  EXPECT_EQ(cap.count("[Libraries] Auto-mounted library 'Ok'"), 1u);
}

TEST(AutoMount, MissingTableFailsTheJob) {
  TempDir tmp;
  auto state = make_state(tmp / "data");
  sql(*state, "DROP TABLE mounted_libraries");
  // Trouble with a single library is logged and skipped, but when the list itself cannot be read
  // the error reaches the caller. The last test shows start_background_workers logging it and
  // going on.
  EXPECT_THROW(auto_mount_libraries(*state), core::AppError);
}

TEST(AssetPass, EveryWatchedFolderOfEveryLibraryOnceTheScopeIsRecorded) {
  TempDir tmp;
  auto state = make_state(tmp / "data");
  std::string uuid = make_library(tmp / "lib");
  // One folder is enabled and one disabled; both are expected in the scope, so the enabled flag
  // plays no part here.
  state->libraries->primary()->pool.get()->exec(
      "INSERT INTO watch_directories (path, enabled) VALUES ('" + (tmp / "w1").string() + "', 1), ('" +
      (tmp / "w2-disabled").string() + "', 0)");
  {
    auto lib = db::open_library(tmp / "lib", "lib");
    lib.pool.get()->exec("INSERT INTO watch_directories (path) VALUES ('" + (tmp / "w3").string() + "')");
    // Registering moves the library into the shared registry, which is how the pass reaches w3 in
    // a second database.
    db::register_library(*state->libraries, std::move(lib));
  }
  // Before setup records the scope, nothing happens.
  auto scope = std::make_shared<platform::AssetScope>();
  // The scope object exists but is not yet in the state, so this call has nowhere to record
  // folders and must return quietly.
  services::allow_watched_folders(*state);
  EXPECT_TRUE(scope->entries().empty());

  state->asset_scope.set(scope);
  services::allow_watched_folders(*state);
  auto entries = scope->entries();
  for (const char* name : {"w1", "w2-disabled", "w3"})
    EXPECT_NE(std::find(entries.begin(), entries.end(), tmp / name), entries.end()) << name;

  core::log::Capture cap;
  // A relative path is refused with a warning and no exception.
  services::allow_asset_directory(*state, "relative/dir");
  EXPECT_EQ(cap.count("[WARN] [AssetScope] Failed to allow 'relative/dir': "), 1u);
}

TEST(TaskQueueStart, StuckTasksReturnToPendingAndASecondStartOnlyWarns) {
  TempDir tmp;
  auto state = make_state(tmp / "data");
  // Two tasks were left in processing, one of them with a retry time in 2030, and one is
  // completed. The reset should touch exactly two rows and clear both times, or the first task
  // would keep waiting for 2030.
  sql(*state, "INSERT INTO task_queue (task_type, status, next_attempt_at, started_at) VALUES "
              "('scan_directory', 'processing', '2030-01-01 00:00:00', '2024-01-01 00:00:00'),"
              "('tag', 'processing', NULL, '2024-01-01 00:00:00'), ('tag', 'completed', NULL, NULL)");
  // A leading plus sign is accepted, so this means 3 workers and wins over the 8 processors passed
  // below.
  ScopedEnv env("TESSARA_TASK_QUEUE_WORKERS", "+3");
  core::log::Capture cap;
  auto twice = [state]() -> boost::asio::awaitable<void> {
    co_await services::start_task_queue(state, 8, quick_workers(), quick_guardians());
    // running is still true here, since run_then_stop_workers clears it only after both starts
    // return. The second start therefore warns, and resets or starts nothing.
    co_await services::start_task_queue(state, 8, quick_workers(), quick_guardians());
  };
  run_then_stop_workers(*state, twice());

  EXPECT_EQ(messages(cap), (std::vector<std::string>{
                               "[INFO] [TaskQueue] Reset 2 stuck tasks to pending",
                               "[INFO] [TaskQueue] Starting 3 worker(s)",
                               "[WARN] [TaskQueue] Already running",
                           }));
  auto conn = state->libraries->primary()->pool.get();
  EXPECT_EQ(conn->query_one<std::int64_t>(
                "SELECT COUNT(*) FROM task_queue WHERE status = 'pending' AND next_attempt_at IS NULL AND started_at IS NULL"),
            2);
  EXPECT_EQ(conn->query_one<std::int64_t>("SELECT COUNT(*) FROM task_queue WHERE status = 'completed'"), 1);
}

TEST(TaskQueueStart, WorkerCountFromTheSettingsTableThenProcessors) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> row;  // nullopt: no settings table at all
    std::size_t processors;
    std::string line;
  };
  // The environment is asked first, then the settings row, then the processors. "abc" is no
  // number, so row 5 applies; "x" is none either, so 8 processors give 4. A "0" from either source
  // is raised to 1 and does not fall through to the next one. Without settings, 8 processors give
  // 4 workers and 2 give 2.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 8, "Starting 4 worker(s)"},
      {std::nullopt, std::nullopt, 2, "Starting 2 worker(s)"},
      {std::nullopt, "0", 8, "Starting 1 worker(s)"},
      {std::nullopt, "x", 8, "Starting 4 worker(s)"},
      {"abc", "5", 16, "Starting 5 worker(s)"},
      {"0", "5", 16, "Starting 1 worker(s)"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto state = make_state(tmp / "data");
    // Without a row the table is not created at all, so the lookup must treat a missing table as
    // no setting.
    if (c.row) {
      sql(*state, "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)");
      sql(*state, "INSERT INTO settings VALUES ('task_queue_workers', '" + *c.row + "')");
    }
    ScopedEnv env("TESSARA_TASK_QUEUE_WORKERS", c.env);
    core::log::Capture cap;
    run_then_stop_workers(*state, services::start_task_queue(state, c.processors, quick_workers(), quick_guardians()));
    EXPECT_EQ(cap.count("[TaskQueue] " + c.line), 1u) << c.line << " env=" << c.env.value_or("-") << " row=" << c.row.value_or("-");
  }
}

TEST(BackgroundWorkers, StepsRunInOrderAndAFailedMountDoesNotStopThem) {
  TempDir tmp;
  auto state = make_state(tmp / "data");
  // Makes the first step fail, so that the later lines prove the sequence carries on.
  sql(*state, "DROP TABLE mounted_libraries");
  ScopedEnv env("TESSARA_TASK_QUEUE_WORKERS", std::nullopt);
  core::log::Capture cap;
  services::WatcherOptions watcher;
  // Shortens the watcher's wait between looks, so its poller notices the stop message soon and the
  // test can end.
  watcher.parent_poll = std::chrono::milliseconds(10);
  BackgroundOptions options{.processors = 8, .workers = quick_workers(), .guardians = quick_guardians(), .watcher = watcher};
  auto run_all = [state, options]() -> boost::asio::awaitable<void> {
    co_await start_background_workers(state, options);
    // The watcher's parent poller ends at its next look once the stop message was sent.
    (*state->directory_watcher.get())->shutdown_tx.send();
    // The workers already run; with the short idle wait they see this soon and end.
    state->task_queue->running->store(false);
  };
  run_coroutine(run_all());

  auto lines = messages(cap);
  // Guards the fixed indexes below; a shorter list would otherwise be read out of bounds.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[ERROR] [Libraries] Auto-mount failed: Database error: no such table: mounted_libraries");
  EXPECT_EQ(lines[1], "[INFO] [TaskQueue] Starting 4 worker(s)");
  EXPECT_EQ(lines[2], "[INFO] [AddonManager] Checking for previously-enabled addons to resume...");
  // Checked from the back, so extra lines between the resume check and its summary would not break
  // the test.
  EXPECT_EQ(lines.back(), "[INFO] [AddonManager] Addon resume complete (0 addon(s) started)");
  ASSERT_TRUE(state->directory_watcher.is_set());
  // is_set alone is not enough: the slot could be filled with a null pointer, so the watcher
  // itself is checked too.
  EXPECT_NE(*state->directory_watcher.get(), nullptr);
}

}  // namespace
}  // namespace tessara::app
