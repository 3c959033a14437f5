#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.h"
#include "db/sqlite.h"
#include "platform/file_exchange.h"
#include "platform/file_watch.h"
#include "services/library/curation.h"
#include "services/library/importer.h"
#include "services/library/missing_files.h"
#include "services/media/file_replacement.h"
#include "services/tasks/task_types.h"
#include "services/watcher/watched_file_tasks.h"
#include "services/watcher/watcher_fixture.h"

namespace tessara::services::testing {
namespace {

namespace fs = std::filesystem;
using tessara::testing::write_file;
using tessara::testing::write_solid;

class WatchEvents : public WatcherFixture {
 protected:
  // A picture made outside the folder, so it arrives whole.
  fs::path picture(const std::string& name, std::uint8_t shade) {
    fs::create_directories(files() / "staging");
    fs::path p = files() / "staging" / name;
    write_solid(p, 8, 8, {shade, 10, 10, 255});
    return p;
  }
  std::size_t watched_folders(std::int64_t id) {
    std::lock_guard lock(watcher->watches->mu);
    return watcher->watches->entries.at({primary_uuid(), id})->watcher->watched_folder_count();
  }
  std::optional<std::int64_t> image_of(std::int64_t id, const fs::path& path) {
    return dir_conn(id)->query_optional<std::int64_t>("SELECT image_id FROM image_files WHERE original_path = ?1",
                                                      path.string());
  }
};

TEST_F(WatchEvents, NewRenamedAndDeletedFilesFollowTheDisk) {
  const auto id = add_directory(folder());
  ASSERT_EQ(add_watch(state, *watcher->watches, id, folder().string(), true, state->libraries->primary()),
            std::nullopt);

  fs::copy_file(picture("a.png", 1), folder() / "a.png");
  ASSERT_TRUE(eventually([&] { return file_rows(id, folder() / "a.png") == 1; }));
  const auto item = *image_of(id, folder() / "a.png");
  EXPECT_TRUE(eventually([&] { return tasks_of(std::string(kTaskCompleteDirectoryImports)) == 1; }));
  dir_conn(id)->execute("UPDATE images SET is_favorite = 1, rating = 'r' WHERE id = ?1", item);

  // A rename inside the folder keeps the item with what the user gave it.
  fs::create_directories(folder() / "sub");
  ASSERT_TRUE(eventually([&] { return watched_folders(id) == 2; }));
  fs::rename(folder() / "a.png", folder() / "sub/b.png");
  ASSERT_TRUE(eventually([&] { return file_rows(id, folder() / "sub/b.png") == 1; }));
  EXPECT_EQ(file_rows(id, folder() / "a.png"), 0);
  EXPECT_EQ(*image_of(id, folder() / "sub/b.png"), item);
  auto c = dir_conn(id);
  EXPECT_EQ(c->query_one<std::int64_t>("SELECT is_favorite FROM images WHERE id = ?1", item), 1);
  EXPECT_EQ(c->query_one<std::string>("SELECT rating FROM images WHERE id = ?1", item), "r");
  EXPECT_EQ(c->query_one<std::string>("SELECT import_source FROM images WHERE id = ?1", item),
            (folder() / "sub").string());
  EXPECT_EQ(c->query_one<std::string>("SELECT original_filename FROM images WHERE id = ?1", item), "b.png");

  // A move into the dumpster, at any depth, takes the file out of the catalogue.
  fs::create_directories(folder() / "sub/dumpster");
  fs::rename(folder() / "sub/b.png", folder() / "sub/dumpster/b.png");
  ASSERT_TRUE(eventually([&] { return file_rows(id, folder() / "sub/b.png") == 0; }));
  // The image row goes right after its last file row.
  EXPECT_TRUE(eventually([&] { return c->query_one<std::int64_t>("SELECT COUNT(*) FROM images") == 0; }));

  // A second file, deleted: its item goes.
  fs::copy_file(picture("d.png", 2), folder() / "d.png");
  ASSERT_TRUE(eventually([&] { return file_rows(id, folder() / "d.png") == 1; }));
  fs::remove(folder() / "d.png");
  EXPECT_TRUE(eventually([&] { return file_rows(id, folder() / "d.png") == 0; }));
  EXPECT_TRUE(eventually([&] { return c->query_one<std::int64_t>("SELECT COUNT(*) FROM images") == 0; }));
}

TEST_F(WatchEvents, AFileReplacedInPlaceKeepsItsItem) {
  const auto id = add_directory(folder());
  ASSERT_EQ(add_watch(state, *watcher->watches, id, folder().string(), true, state->libraries->primary()),
            std::nullopt);
  // Moved in whole, so that its one event is handled once: a copy's later write events could import
  // the name again after the exchange below.
  const fs::path live = folder() / "a.png";
  fs::rename(picture("a.png", 1), live);
  ASSERT_TRUE(eventually([&] { return file_rows(id, live) == 1; }));
  const auto item = *image_of(id, live);

  // The adjust job's exchange under its own work names: the staged file takes the live name, the
  // former file ends under the backup name, which then goes.
  const fs::path staged = work_file_path(live, WorkFile::Adjust);
  const fs::path backup = work_file_path(live, WorkFile::Backup);
  fs::copy_file(picture("a2.png", 9), staged);
  platform::exchange_into_place(platform::real_file_steps(), live, staged, backup);
  fs::remove(backup);

  // A file added afterwards is imported, so the exchange's events were handled before it.
  fs::copy_file(picture("later.png", 3), folder() / "later.png");
  ASSERT_TRUE(eventually([&] { return file_rows(id, folder() / "later.png") == 1; }));
  EXPECT_TRUE(eventually([&] { return tasks_of(std::string(kTaskCompleteDirectoryImports)) >= 1; }));
  EXPECT_EQ(image_of(id, live), item);
  EXPECT_EQ(file_rows(id, staged) + file_rows(id, backup), 0);
  EXPECT_EQ(dir_conn(id)->query_one<std::int64_t>("SELECT COUNT(*) FROM images"), 2);
}

TEST_F(WatchEvents, ARenameTakesTheNewNameOnlyWhereTheItemWasNamedAfterTheOldFile) {
  const auto id = add_directory(folder());
  const auto& library = *state->libraries->primary();
  auto c = dir_conn(id);
  c->execute("INSERT INTO images (id, filename, original_filename, file_hash) VALUES (1, 'h1.png', 'one.png', 'h1'), "
             "(2, 'h2.png', 'first.png', 'h2')");
  const struct {
    std::int64_t image;
    fs::path from, to;
    std::string name;  // original_filename afterwards
  } cases[] = {
      {1, folder() / "one.png", folder() / "sub" / "renamed.png", "renamed.png"},
      // A second file of the same content: the item keeps the name it was imported under.
      {2, folder() / "copy.png", folder() / "other.png", "first.png"},
  };
  for (const auto& k : cases) {
    c->execute("INSERT INTO image_files (image_id, original_path, file_exists) VALUES (?1, ?2, 1)", k.image,
               k.from.string());
    fs::create_directories(k.to.parent_path());
    write_file(k.to, "x");  // the file under its new name
    ASSERT_TRUE(move_file_row(library, id, k.from.string(), k.to.string())) << k.from;
    EXPECT_EQ(*image_of(id, k.to), k.image);
    EXPECT_EQ(c->query_one<std::string>("SELECT original_filename FROM images WHERE id = ?1", k.image), k.name)
        << k.from;
  }
}

// The watcher's events can arrive long after the moves that caused them, in the middle of a later
// discard or restore: between its rows and its file moves, or after it. None of them may take the
// item's rows away from where its file is.
TEST_F(WatchEvents, LateEventsOfCurationMovesLeaveTheItemWithItsFile) {
  const auto id = add_directory(folder());
  fs::copy_file(picture("a.png", 3), folder() / "a.png");
  run_coroutine(import_watched_file((folder() / "a.png").string(), state, state->libraries->primary(), id,
                                    watcher->watches->options));
  const auto item = *image_of(id, folder() / "a.png");
  const fs::path original = folder() / "a.png";
  const fs::path dumpster = folder() / "dumpster" / "a.png";
  const auto library = state->libraries->primary();
  // What a late event does: the discard's own (its file left the old name) and the restore's (its
  // file came back from the dumpster), handled while the next move has written its rows.
  const auto moved_away = [&](const fs::path& p) { run_coroutine(handle_moved_away_path(p.string(), library, id)); };
  const auto renamed = [&](const fs::path& from, const fs::path& to) {
    run_coroutine(handle_renamed_path(from.string(), to.string(), state, library, id, watcher->watches->options));
  };
  std::function<void()> late;
  testing::set_curation_rows_written_hook([&](std::string_view) { late(); });

  late = [&] {
    moved_away(dumpster);            // an earlier discard's file, seen leaving the dumpster
    renamed(dumpster, original);     // an earlier restore
  };
  ASSERT_EQ(run_curation_discard(*state, item, id, std::nullopt, std::nullopt, true), 1);
  late = [&] {
    moved_away(original);            // the discard's file, seen leaving its name
  };
  ASSERT_EQ(run_curation_restore(*state, item, id, std::nullopt), 1);
  ASSERT_EQ(file_rows(id, original), 1);
  EXPECT_EQ(*image_of(id, original), item);

  // Discarded again; the restore's event arrives after it: the file is back under the event's old
  // name, and its new name holds none.
  late = [] {};
  ASSERT_EQ(run_curation_discard(*state, item, id, std::nullopt, std::nullopt, true), 1);
  renamed(dumpster, original);
  EXPECT_EQ(*image_of(id, dumpster), item);
  EXPECT_EQ(file_rows(id, original), 0);
  testing::set_curation_rows_written_hook({});

  // Without a move under way, a moved-away name that holds no file still loses its rows.
  fs::remove(dumpster);
  moved_away(dumpster);
  EXPECT_EQ(file_rows(id, dumpster), 0);
  EXPECT_EQ(dir_conn(id)->query_one<std::int64_t>("SELECT COUNT(*) FROM images"), 0);
}

TEST_F(WatchEvents, PathsThatAreNotTakenIn) {
  const auto id = add_directory(folder(), true, /*show_images=*/true, /*show_videos=*/false, /*show_music=*/false);
  ASSERT_EQ(add_watch(state, *watcher->watches, id, folder().string(), true, state->libraries->primary()),
            std::nullopt);
  fs::create_directories(folder() / "x/dumpster/y");
  fs::copy_file(picture("in-dumpster.png", 3), folder() / "x/dumpster/y/in-dumpster.png");
  fs::copy_file(picture("two.dots.png", 4), folder() / "two.dots.png");
  write_file(folder() / "clip.mp4", "not really");  // videos are off
  fs::create_directories(folder() / "new-folder");
  // The marker is imported last: everything before it was handled by then.
  fs::copy_file(picture("marker.png", 5), folder() / "marker.png");
  ASSERT_TRUE(eventually([&] { return file_rows(id, folder() / "marker.png") == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const auto& p : imported_paths()) EXPECT_EQ(p, (folder() / "marker.png").string());
  EXPECT_EQ(dir_conn(id)->query_one<std::int64_t>("SELECT COUNT(*) FROM image_files"), 1);

  // A change to a catalogued file imports nothing again.
  const auto before = imports();
  { std::ofstream(folder() / "marker.png", std::ios::app) << "x"; }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(imports(), before);
}

TEST_F(WatchEvents, FlagsSwitchedOffBeforeTheImportStopIt) {
  const auto id = add_directory(folder());
  fs::copy_file(picture("late.png", 6), folder() / "late.png");
  conn()->execute("UPDATE watch_directories SET show_images = 0 WHERE id = ?1", id);
  run_coroutine(import_watched_file((folder() / "late.png").string(), state, state->libraries->primary(), id,
                                    watcher->watches->options));
  EXPECT_EQ(imports(), 0u);
  EXPECT_EQ(file_rows(id, folder() / "late.png"), 0);
}

TEST_F(WatchEvents, BusyDatabaseIsRetriedTwiceThenGivenUp) {
  const auto id = add_directory(folder());
  fs::copy_file(picture("busy.png", 7), folder() / "busy.png");
  const std::string path = (folder() / "busy.png").string();

  struct Case {
    int busy_attempts;
    std::vector<std::string> lines;
    bool imported;
  } cases[] = {
      {3,
       {"[WARN] [Watcher] DB busy importing " + path + ", retrying in 500ms (attempt 1/3)",
        "[WARN] [Watcher] DB busy importing " + path + ", retrying in 1000ms (attempt 2/3)",
        "[ERROR] [Watcher] Import failed after 3 retries for " + path + ": Internal error: Database error: database is locked"},
       false},
      {1, {"retrying in 500ms (attempt 1/3)", "[INFO] [Watcher] Imported: busy.png"}, true},
  };
  for (const auto& c : cases) {
    WatcherOptions o = short_waits();
    o.retry_delay = std::chrono::milliseconds(500);
    // Only the quick attempts: no later retries of a failure that passes.
    o.passing_retries = 0;
    int calls = 0;
    o.import = [&](const core::AppState& s, const db::LibraryContext& lib, const std::string& p, std::int64_t d) {
      if (++calls <= c.busy_attempts) throw db::DbError(SQLITE_BUSY, "database is locked");
      return import_file(s, lib, p, d, true);
    };
    core::log::Capture capture;
    run_coroutine(import_watched_file(path, state, state->libraries->primary(), id,
                                      std::make_shared<const WatcherOptions>(std::move(o))));
    for (const auto& line : c.lines) EXPECT_TRUE(capture.contains(line)) << line;
    EXPECT_EQ(capture.count("DB busy importing"), static_cast<std::size_t>(std::min(c.busy_attempts, 2)));
    EXPECT_EQ(file_rows(id, folder() / "busy.png"), c.imported ? 1 : 0);
  }
  EXPECT_EQ(tasks_of(std::string(kTaskCompleteDirectoryImports)), 1);
}

// A file deleted while its import reads it: the removal looks it up before the import writes its
// rows, so the import looks again once they are in.
TEST_F(WatchEvents, AFileDeletedDuringItsImportLeavesNoRows) {
  const auto id = add_directory(folder());
  fs::copy_file(picture("kept.png", 9), folder() / "kept.png");
  run_coroutine(import_watched_file((folder() / "kept.png").string(), state, state->libraries->primary(), id,
                                    watcher->watches->options));
  ASSERT_EQ(file_rows(id, folder() / "kept.png"), 1);
  const auto kept = *image_of(id, folder() / "kept.png");

  struct Case {
    const char* name;
    std::uint8_t shade;  // 9: the content of kept.png, a second path of its item
  } cases[] = {{"new.png", 10}, {"second-path.png", 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = folder() / c.name;
    fs::copy_file(picture(std::string("src-") + c.name, c.shade), target);
    WatcherOptions o = short_waits();
    o.import = [&](const core::AppState& s, const db::LibraryContext& lib, const std::string& p, std::int64_t d) {
      // The deletion and its removal's job land before the rows are written. A second path has no
      // hook there: its file goes after, and its removal's job is taken to have found nothing too.
      ImportOptions io;
      io.before_image_insert = [&] {
        fs::remove(p);
        handle_file_removed(lib, p, d);
      };
      auto outcome = import_file(s, lib, p, d, true, io);
      fs::remove(p);
      return outcome;
    };
    core::log::Capture capture;
    run_coroutine(import_watched_file(target.string(), state, state->libraries->primary(), id,
                                      std::make_shared<const WatcherOptions>(std::move(o))));
    EXPECT_EQ(file_rows(id, target), 0);
    EXPECT_EQ(capture.count("[Watcher] Imported:"), 0u);
    EXPECT_EQ(dir_conn(id)->query_one<std::int64_t>("SELECT COUNT(*) FROM images"), 1);
    EXPECT_EQ(file_rows(id, folder() / "kept.png"), 1);
    EXPECT_EQ(*image_of(id, folder() / "kept.png"), kept);
  }
}

TEST_F(WatchEvents, VanishedFileAndDuplicateEndSilently) {
  const auto id = add_directory(folder());
  fs::copy_file(picture("one.png", 8), folder() / "one.png");
  fs::copy_file(folder() / "one.png", folder() / "copy.png");
  core::log::Capture capture;
  for (const char* name : {"one.png", "copy.png", "gone.png"})
    run_coroutine(import_watched_file((folder() / name).string(), state, state->libraries->primary(), id,
                                      watcher->watches->options));
  EXPECT_EQ(capture.count("[Watcher] Imported:"), 1u);
  EXPECT_EQ(capture.count("[ERROR]"), 0u);
  EXPECT_EQ(tasks_of(std::string(kTaskCompleteDirectoryImports)), 1);
}

}  // namespace
}  // namespace tessara::services::testing
