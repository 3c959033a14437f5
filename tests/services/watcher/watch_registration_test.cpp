/*
 * Checks how directory watches come into being, follow the database and go away, and how new
 * subfolders of registered parents are picked up. Tests write rows and folders first, then either
 * call one step directly, such as refresh_watches, or run the whole start routine on a background
 * thread. That thread shares the watch map, the parent map and the app state with the test, so
 * results are polled with eventually and the map is read under its mutex. Log captures and event
 * logs have to exist before the step they observe, or its early output is missed.
 */
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/time.h"
#include "db/library.h"
#include "platform/file_watch.h"
#include "services/tasks/task_types.h"
#include "services/watcher/parent_poller.h"
#include "services/watcher/watcher_fixture.h"

namespace tessara::services::testing {
namespace {

namespace fs = std::filesystem;
using tessara::testing::TempDir;
using tessara::testing::write_file;

class WatchRegistration : public WatcherFixture {
 protected:
  // Entries are keyed by library uuid and directory id together, since ids repeat between
  // libraries. An empty uuid stands for the primary library.
  bool watched(std::int64_t id, const std::string& uuid = "") {
    std::lock_guard lock(watcher->watches->mu);
    return watcher->watches->entries.count({uuid.empty() ? primary_uuid() : uuid, id}) > 0;
  }
  // Payloads come back in the order they were queued, so index 0 is the first scan requested.
  std::vector<std::string> scan_payloads() {
    std::vector<std::string> out;
    auto st = conn()->prepare("SELECT payload FROM task_queue WHERE task_type = 'scan_directory' ORDER BY id");
    while (st.step()) out.push_back(st.get<std::string>(0));
    return out;
  }
  // Runs the start routine until its wait, on a thread of its own.
  void start() {
    // The channel and the shared pointers are taken on the test's thread, and the new thread gets
    // copies of those instead of the watcher handle itself. The test can therefore drop the handle
    // with watcher.reset() while the routine is still running.
    auto stop = watcher->shutdown_tx.channel();
    std::thread([s = state, w = watcher->watches, p = watcher->parent_dirs, stop]() mutable {
      run_directory_watcher(std::move(s), std::move(w), std::move(p), std::move(stop));
    }).detach();
  }
};

TEST_F(WatchRegistration, StartWatchesAndReconcilesEveryLibraryAndSkipsMissingFolders) {
  const auto present = add_directory(folder());
  // Only the row is written and the folder is never created, so the start routine meets an enabled
  // directory that it can't watch.
  const auto missing = add_directory(files() / "gone");
  conn()->execute("INSERT INTO watch_directories (path, name, enabled) VALUES ('/nowhere/disabled', 'd', 0)");

  // A mounted library whose directory shares the id of the primary's.
  TempDir other_root;
  fs::create_directories(other_root / "media");
  auto other = db::open_library(other_root.path(), "Other");
  // Copied now because the library is moved into the registry below, while its uuid is still
  // needed for the checks.
  const std::string other_uuid = other.uuid;
  {
    auto c = other.pool.get();
    c->execute("INSERT INTO watch_directories (path, name) VALUES (?1, 'media')", (other_root / "media").string());
    // The test depends on both rows having the same id: a map keyed by id alone would hold one
    // entry where two are expected.
    ASSERT_EQ(c->last_insert_rowid(), present);
  }
  db::register_library(*state->libraries, std::move(other));

  core::log::Capture capture;
  start();
  // One scan each for the primary's folder and the other library's folder. The missing folder
  // queues none, and both scans land in the same queue.
  ASSERT_TRUE(eventually([&] { return scan_payloads().size() == 2; }));
  EXPECT_TRUE(watched(present));
  EXPECT_TRUE(watched(present, other_uuid));
  EXPECT_FALSE(watched(missing));
  const std::string missing_path = (files() / "gone").string();
  EXPECT_TRUE(capture.contains(fmt::format("[ERROR] [Watcher] Failed to watch directory {} ({}): Directory does not exist: {}",
                                           missing, missing_path, missing_path)));
  // Compared as a whole string, so key order and spacing count too. Doubled braces are how fmt
  // writes a literal brace. The primary's scan is expected ahead of the mounted library's.
  EXPECT_EQ(scan_payloads()[0],
            fmt::format(R"({{"clean_deleted":true,"directory_id":{},"directory_path":"{}","fast_import":true,)"
                        R"("library_id":"{}","recursive":true}})",
                        present, folder().string(), primary_uuid()));
  EXPECT_EQ(capture.count("[INFO] [Watcher] Queued startup reconciliation for directory"), 2u);
  // Each line gets a newline so that the pattern can require the duration to end the message, as
  // in "directory 1 in 2.5ms".
  std::string all;
  for (const auto& l : capture.lines()) all += l + "\n";
  EXPECT_TRUE(std::regex_search(all, std::regex(R"(Queued startup reconciliation for directory \d+ in [0-9.]+(s|ms|µs|ns)\n)")));

  // Releasing the handle, and nothing before, ends the routine's wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(capture.contains("[Watcher] Shutting down"));
  watcher.reset();
  EXPECT_TRUE(eventually([&] { return capture.contains("[INFO] [Watcher] Shutting down"); }));
}

TEST_F(WatchRegistration, RefreshFollowsTheRows) {
  // Directory a starts out non-recursive so that a later case can flip the flag and force its
  // watch to be made again.
  const auto a = add_directory(folder() / "a", false);
  const auto b = add_directory(folder() / "b");
  fs::create_directories(folder() / "a");
  fs::create_directories(folder() / "b");
  refresh_watches(*watcher);
  ASSERT_TRUE(watched(a) && watched(b));

  // The cases are cumulative and must stay in this order. Directory 2 is disabled by the third,
  // which gives "removed 1", and only because of that does enabling it in the fourth give "added
  // 1". A null sql means a refresh with no change to the rows.
  struct Case {
    const char* sql;
    const char* summary;
    const char* line;
  } cases[] = {
      {nullptr, "(removed 0, re-added 0, added 0).", nullptr},
      {"UPDATE watch_directories SET recursive = 1 WHERE id = 1", "(removed 0, re-added 1, added 0).",
       "refresh: removed watch for directory 1 (recursive flag changed)"},
      {"UPDATE watch_directories SET enabled = 0 WHERE id = 2", "(removed 1, re-added 0, added 0).",
       "refresh: removed stale watch for directory 2"},
      {"UPDATE watch_directories SET enabled = 1 WHERE id = 2", "(removed 0, re-added 0, added 1).", nullptr},
  };
  // The SQL and log texts in the table spell out ids 1 and 2, so the rows must really have
  // received them.
  ASSERT_EQ(a, 1);
  ASSERT_EQ(b, 2);
  for (const auto& c : cases) {
    if (c.sql) conn()->execute(c.sql);
    // A fresh capture for each case keeps one refresh's lines from satisfying the checks of the
    // next.
    core::log::Capture capture;
    refresh_watches(*watcher);
    EXPECT_TRUE(capture.contains(std::string("[Watcher] refresh: watches synced ") + c.summary)) << c.summary;
    if (c.line) {
      EXPECT_TRUE(capture.contains(c.line)) << c.line;
    }
    if (!c.sql) {
      // A refresh that finds nothing to do writes its summary and no other line.
      EXPECT_EQ(capture.lines().size(), 1u);
    }
  }
  EXPECT_TRUE(watched(a) && watched(b));

  core::log::Capture capture;
  unwatch_directory(*watcher, primary_uuid(), b);
  // Unwatching a directory that has no watch is harmless and silent, so the removal is logged once
  // for the two calls.
  unwatch_directory(*watcher, primary_uuid(), b);
  EXPECT_EQ(capture.count("[Watcher] Removed watch for directory 2"), 1u);
  EXPECT_FALSE(watched(b));
}

TEST_F(WatchRegistration, BackfillFillsOnlyZeroCounters) {
  const auto zero = add_directory(folder() / "zero");
  const auto filled = add_directory(folder() / "filled");
  for (auto id : {zero, filled}) {
    auto d = dir_conn(id);
    // Each directory gets f0, f1 and f2, with only f0 a favorite, so a true count gives 3 images
    // and 1 favorite.
    for (int i = 0; i < 3; ++i)
      d->execute("INSERT INTO images (filename, file_hash, is_favorite) VALUES (?1, ?1, ?2)",
                 fmt::format("f{}", i), i == 0 ? 1 : 0);
  }
  // 7 is deliberately different from the 3 rows present: if the backfill recounted this directory,
  // the value would drop to 3.
  conn()->execute("UPDATE watch_directories SET image_count = 7 WHERE id = ?1", filled);
  std::vector<WatchTarget> targets;
  for (auto id : {zero, filled}) targets.push_back(WatchTarget{id, "", true, state->libraries->primary()});
  backfill_directory_counters(targets);
  auto counters = [&](std::int64_t id) {
    auto st = conn()->prepare("SELECT image_count, favorited_count FROM watch_directories WHERE id = ?1");
    st.bind(1, id);
    st.step();
    return std::pair{st.get<std::int64_t>(0), st.get<std::int64_t>(1)};
  };
  const std::pair<std::int64_t, std::int64_t> expected{3, 1};
  EXPECT_EQ(counters(zero), expected);
  EXPECT_EQ(counters(filled).first, 7);
}

TEST_F(WatchRegistration, OverflowQueuesAReconciliationScan) {
  const auto id = add_directory(folder());
  // The watch is added directly, without the start routine, whose own reconciliation would queue a
  // scan too and spoil the count of one below. An empty result means that the watch was set up.
  ASSERT_EQ(add_watch(state, *watcher->watches, id, folder().string(), true, state->libraries->primary()),
            std::nullopt);
  core::log::Capture capture;
  platform::testing::inject_overflow();
  ASSERT_TRUE(eventually([&] { return scan_payloads().size() == 1; }));
  // An overflow means that events were lost, deletions possibly among them, so the scan has to
  // clear out deleted files as the startup one does.
  EXPECT_NE(scan_payloads()[0].find(R"("clean_deleted":true)"), std::string::npos);
  EXPECT_TRUE(capture.contains(fmt::format("[Watcher] Error in directory {}: {}", id, platform::kWatchOverflowText)));
}

class ParentPolling : public WatchRegistration {
 protected:
  void register_parent(const fs::path& parent) {
    fs::create_directories(parent);
    // After the library come the settings that new subfolders inherit: recursive, auto_tag,
    // auto_age_detect, show_images, show_videos and show_music. Here only auto_tag and show_images
    // are on.
    ParentFolderEntry entry{state->libraries->primary(), false, true, false, true, false, false};
    register_parent_directory(*watcher, parent.string(), entry);
  }
  // Matches the stored path as exact text, so callers pass the canonical form, which can only be
  // computed once the folder exists.
  std::optional<std::int64_t> directory_id(const fs::path& path) {
    return conn()->query_optional<std::int64_t>("SELECT id FROM watch_directories WHERE path = ?1", path.string());
  }
};

TEST_F(ParentPolling, NewSubfolderBecomesAWatchedDirectory) {
  const fs::path parent = files() / "parent";
  register_parent(parent);
  // Watched by another library already: left alone.
  TempDir other_root;
  auto other = db::open_library(other_root.path(), "Other");
  fs::create_directories(parent / "theirs");
  other.pool.get()->execute("INSERT INTO watch_directories (path, name) VALUES (?1, 'theirs')",
                            fs::canonical(parent / "theirs").string());
  db::register_library(*state->libraries, std::move(other));
  EventLog events(*state->events);
  start();

  // A plain file in the parent must not be taken for a new directory.
  write_file(parent / "a-file.png", "x");
  fs::create_directories(parent / "new");
  const fs::path sub = fs::canonical(parent / "new");
  ASSERT_TRUE(eventually([&] { return directory_id(sub).has_value(); }));
  const auto id = *directory_id(sub);

  auto st = conn()->prepare(
      "SELECT name, enabled, recursive, auto_tag, auto_age_detect, show_images, show_videos, show_music, "
      "parent_path, created_at FROM watch_directories WHERE id = ?1");
  st.bind(1, id);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get<std::string>(0), "new");
  const std::vector<int> flags{st.get<int>(1), st.get<int>(2), st.get<int>(3), st.get<int>(4),
                               st.get<int>(5), st.get<int>(6), st.get<int>(7)};
  // The leading 1 is enabled; the other six repeat the parent's entry in order: false, true,
  // false, true, false, false.
  EXPECT_EQ(flags, (std::vector<int>{1, 0, 1, 0, 1, 0, 0}));
  EXPECT_EQ(st.get<std::string>(8), parent.string());
  EXPECT_TRUE(core::parse_rfc3339(st.get<std::string>(9)).has_value());

  ASSERT_TRUE(eventually([&] { return events.of_type("directory_added").size() == 1; }));
  EXPECT_EQ(events.of_type("directory_added")[0].data,
            fmt::format(R"({{"id":{},"name":"new","path":"{}"}})", id, sub.string()));
  // Checked without waiting, which relies on directory_added being sent only after the watch and
  // the directory's database exist.
  EXPECT_TRUE(watched(id));
  EXPECT_TRUE(db::directory_db_exists(library().directory_dbs.directories(), id));
  // Unlike a startup scan, this payload has no clean_deleted key, as a newly added folder has no
  // earlier rows to clean up.
  EXPECT_TRUE(eventually([&] {
    for (const auto& p : scan_payloads())
      if (p == fmt::format(R"({{"directory_id":{},"directory_path":"{}","fast_import":true,"library_id":"{}",)"
                           R"("recursive":false}})",
                           id, sub.string(), primary_uuid()))
        return true;
    return false;
  }));
  // Another pass adds nothing: the file, the other library's folder and the new one are known.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(conn()->query_one<std::int64_t>("SELECT COUNT(*) FROM watch_directories"), 1);
  EXPECT_EQ(events.of_type("directory_added").size(), 1u);
}

// A new subfolder inside a recursively watched folder, or around one, would list its files twice: the
// poller leaves it alone, as adding the parent did, and says nothing of it pass after pass.
TEST_F(ParentPolling, ASubfolderThatOverlapsAWatchedFolderIsNotAdded) {
  // Children of the first parent would lie inside a recursively watched folder.
  const fs::path outer = files() / "outer";
  const fs::path parent = outer / "parent";
  register_parent(parent);
  add_directory(fs::canonical(outer), /*recursive=*/true);
  // Children of the second are watched recursively; one would take in a watched folder.
  const fs::path second = files() / "second";
  fs::create_directories(second / "wrap" / "inner");
  // The first flag makes children recursive, so watching "wrap" would also cover "inner", which
  // has its own row.
  ParentFolderEntry recursive_children{state->libraries->primary(), true, false, false, true, false, false};
  register_parent_directory(*watcher, second.string(), recursive_children);
  add_directory(fs::canonical(second / "wrap" / "inner"), /*recursive=*/false);
  core::log::Capture capture;
  start();

  fs::create_directories(parent / "inside");
  fs::create_directories(second / "plain");  // overlaps nothing: added
  // Once "plain" has its row, the poller is known to be running, so the absences checked below
  // mean something.
  ASSERT_TRUE(eventually([&] { return directory_id(fs::canonical(second / "plain")).has_value(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // more passes
  EXPECT_FALSE(directory_id(fs::canonical(parent / "inside")));
  EXPECT_FALSE(directory_id(fs::canonical(second / "wrap")));
  // The three rows are outer, inner and plain.
  EXPECT_EQ(conn()->query_one<std::int64_t>("SELECT COUNT(*) FROM watch_directories"), 3);
  EXPECT_FALSE(capture.contains("New subdirectory detected: inside"));
  EXPECT_FALSE(capture.contains("New subdirectory detected: wrap"));
}

TEST_F(ParentPolling, CreationThatFailedAfterItsRowIsFinishedByTheNextPass) {
  WatcherOptions o = short_waits();
  int failures = 1;
  // Throws on the first call only: failures goes from 1 to 0, and later calls find it no longer
  // above zero.
  o.after_subfolder_insert = [&](std::int64_t) {
    if (failures-- > 0) throw core::AppError::internal("injected failure");
  };
  // The map is replaced before start(), which copies the pointer; a later swap would leave the
  // routine using the old options.
  watcher->watches = std::make_shared<WatchMap>(executor(), std::move(o));
  const fs::path parent = files() / "parent";
  register_parent(parent);
  fs::create_directories(parent / "late");
  core::log::Capture capture;
  EventLog events(*state->events);
  start();
  ASSERT_TRUE(eventually([&] { return events.of_type("directory_added").size() == 1; }));
  // Either wording of the error is accepted, with or without the "Internal error" prefix.
  EXPECT_TRUE(capture.contains("Failed to auto-add directory " + fs::canonical(parent / "late").string() +
                               ": Internal error: injected failure") ||
              capture.contains("Failed to auto-add directory " + fs::canonical(parent / "late").string() +
                               ": injected failure"));
  const auto id = *directory_id(fs::canonical(parent / "late"));
  EXPECT_TRUE(watched(id));
  EXPECT_EQ(scan_payloads().size(), 1u);
  // One row and one scan after two attempts show that the retry left no duplicates behind.
  EXPECT_EQ(conn()->query_one<std::int64_t>("SELECT COUNT(*) FROM watch_directories"), 1);
}

}  // namespace
}  // namespace tessara::services::testing
