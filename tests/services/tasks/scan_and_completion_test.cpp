/*
 * Runs directory scans and the completion of their imports on real files in temporary folders,
 * then compares database rows, events, log lines and thumbnails with exact expectations. Some
 * tests go through the task body with run(), others call run_directory_scan and
 * complete_directory_imports directly to pass options. A scan has to come first, because
 * completion works on the image rows it stored. The hooks in the options let a test cancel the
 * work or remove the directory at a known item. The last tests check the folder walk, library root
 * detection and the thread count by themselves.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <utility>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "core/time.h"
#include "services/media/file_identity.h"
#include "services/media/image_decode.h"
#include "support/image_fixtures.h"
#include "services/library/directory_removal.h"
#include "services/tasks/task_bodies.h"
#include "services/tasks/complete_directory_imports.h"
#include "services/tasks/scan_directory.h"
#include "services/tasks/task_fixture.h"
#include "services/media/thumbnails.h"
#include "support/tool_fakes.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::EventLog;
using testing::TaskFixture;
using tessara::testing::write_solid;

// What happened to names in one folder, read from inotify after the fact.
class FolderEvents {
 public:
  // The watch reports what happens after this point, directly in `folder` and not in its
  // subfolders. The folder must already exist, or adding the watch fails and the constructor
  // throws.
  explicit FolderEvents(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
      throw std::runtime_error("inotify");
  }
  ~FolderEvents() { ::close(fd_); }
  // Names created in place and names moved in.
  std::pair<std::set<std::string>, std::set<std::string>> read() {
    std::set<std::string> created, moved_in;
    // The buffer is aligned for inotify_event because the records are read in place through a cast
    // pointer.
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      // The descriptor is non-blocking, so an empty queue gives -1 here and ends the loop where a
      // blocking read would hang the test.
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        const std::string name = e->len ? e->name : "";
        if (e->mask & IN_CREATE) created.insert(name);
        if (e->mask & IN_MOVED_TO) moved_in.insert(name);
        // Records vary in length: `len` counts the name with its padding and comes on top of the
        // fixed header. With a 16-byte header and a `len` of 32, the next record starts 48 bytes
        // further on.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return {created, moved_in};
  }

 private:
  int fd_;
};

// GoogleTest builds a new object for each test, so `logs` starts afresh and the exact line counts
// below are not disturbed by another test.
class ScanAndCompletion : public ::testing::Test, public TaskFixture {
 protected:
  // Looks the file up by its path as text, so `path` must be spelled the way the scan stored it;
  // another spelling of the same file finds no row.
  std::int64_t image_id_of(std::int64_t dir, const fs::path& path) {
    return dir_conn(dir)->query_one<std::int64_t>("SELECT image_id FROM image_files WHERE original_path = ?1",
                                                  path.string());
  }
  std::string hash_of(std::int64_t dir, std::int64_t image) {
    return dir_conn(dir)->query_one<std::string>("SELECT file_hash FROM images WHERE id = ?1", image);
  }
  std::int64_t count(std::int64_t dir, const std::string& sql) { return dir_conn(dir)->query_one<std::int64_t>(sql); }

  core::log::Capture logs;
};

TEST_F(ScanAndCompletion, FastScanImportsTheFolderAndCompletionFinishesIt) {
  // Four pictures of different content (one in a subfolder, one under a capital-D "Dumpster"),
  // two under "dumpster" folders, a two-second clip with a key frame every second, and a link
  // that points back to the folder itself.
  const fs::path a = folder() / "a.jpg", b = folder() / "b.png", c = folder() / "sub" / "c.jpg",
                 f = folder() / "Dumpster" / "f.png", clip = folder() / "clip.mp4";
  fs::create_directories(folder() / "sub" / "dumpster");
  fs::create_directories(folder() / "dumpster");
  fs::create_directories(folder() / "Dumpster");
  write_solid(a, 640, 480, {200, 40, 40, 255});
  write_solid(b, 300, 500, {40, 200, 40, 255});
  write_solid(c, 200, 200, {40, 40, 200, 255});
  write_solid(f, 120, 90, {90, 90, 20, 255});
  write_solid(folder() / "dumpster" / "d.jpg", 50, 50, {1, 2, 3, 255});
  write_solid(folder() / "sub" / "dumpster" / "e.png", 60, 60, {4, 5, 6, 255});
  // At 25 frames a second, a key frame interval of 25 frames comes to one second, which gives the
  // two-second clip more than one key frame.
  ASSERT_TRUE(tessara::testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=25", "-g",
                                            "25", "-pix_fmt", "yuv420p", clip.string()}));
  // A walk that followed this link without noticing the loop would meet the same files again under
  // sub/back, and the count of 5 found below would not hold.
  fs::create_directory_symlink(folder(), folder() / "sub" / "back");

  const std::int64_t dir = add_watch_directory(folder());
  // Set before the scan and completion run, because the end of this test expects age_detect rows
  // to be queued for this directory.
  conn()->execute("UPDATE watch_directories SET auto_age_detect = 1 WHERE id = ?1", dir);
  EventLog events(*state->events);

  // The scan, as the queue runs it: fast import by default, then the completion task queued.
  ASSERT_EQ(run("scan_directory", Json{{"directory_id", dir}, {"directory_path", folder().string()}}), "");
  EXPECT_TRUE(logs.contains("[TaskQueue] Scan complete (fast): 5 found, 5 imported, 0 duplicates, 0 errors"));
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM images"), 5);
  // GLOB is case-sensitive, unlike LIKE with its default rules, so Dumpster/f.png does not match
  // and rightly stays among the five images.
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM image_files WHERE original_path GLOB '*/dumpster/*'"), 0);
  // The fast import leaves the perceptual hashes empty; filling them is the work the completion
  // task is checked for further down.
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM images WHERE perceptual_hash IS NOT NULL"), 0);
  {
    auto st = conn()->prepare("SELECT image_count, last_scanned_at FROM watch_directories WHERE id = ?1");
    st.bind(1, dir);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get<std::int64_t>(0), 5);
    const std::string scanned = st.get<std::string>(1);
    EXPECT_TRUE(scanned.ends_with("+00:00")) << scanned;
    ASSERT_TRUE(core::parse_rfc3339(scanned).has_value()) << scanned;
    EXPECT_LT(std::chrono::abs(core::now_utc() - *core::parse_rfc3339(scanned)), std::chrono::minutes(5));
  }
  const std::int64_t completion_id = conn()->query_one<std::int64_t>(
      "SELECT id FROM task_queue WHERE task_type = 'complete_directory_imports' AND status = 'pending'");
  const auto completion = row(completion_id);
  EXPECT_EQ(completion.priority, 200);

  // Another directory database of the library already knows a.jpg's content with its perceptual
  // hash: completion copies it instead of reading the file.
  const std::int64_t image_a = image_id_of(dir, a);
  const std::string hash_a = hash_of(dir, image_a);
  // The id `dir + 100` selects a different directory database. The stored text is plainly no
  // computed hash, so finding it on a.jpg later proves that the value was copied by matching
  // file_hash.
  dir_conn(dir + 100)->execute("INSERT INTO images (filename, file_hash, perceptual_hash) VALUES ('a.jpg', ?1, ?2)",
                               hash_a, "copied-from-sibling");

  events.events();
  const std::size_t scan_events = events.events().size();  // the scan's image_added events
  const fs::path thumbs = thumbnails_dir(root());
  // The watch has to be in place before the completion runs, otherwise the renames it makes would
  // go unrecorded.
  FolderEvents folder_events(thumbs);
  ASSERT_EQ(run(completion.task_type, Json::parse(*completion.payload)), "");

  // Every thumbnail is in place, named by the hash, and came in by a rename.
  std::map<std::int64_t, std::string> hashes;
  for (const fs::path& p : {a, b, c, f, clip}) {
    const std::int64_t id = image_id_of(dir, p);
    hashes[id] = hash_of(dir, id);
  }
  const auto [created, moved_in] = folder_events.read();
  for (const auto& [id, hash] : hashes) {
    // The thumbnail name is the first 16 characters of the file hash plus .webp, so it follows
    // from the content and not from the picture's own name.
    const std::string name = hash.substr(0, 16) + ".webp";
    const fs::path thumb = thumbs / name;
    ASSERT_TRUE(fs::is_regular_file(thumb)) << name;
    EXPECT_NO_THROW(decode_image_file(thumb)) << name;
    // A file written under another name and then renamed shows up as moved in, never as created
    // under its final name. That way a reader cannot open a half-written thumbnail.
    EXPECT_TRUE(moved_in.count(name)) << name << " was not renamed into place";
    EXPECT_FALSE(created.count(name)) << name << " was written in place";
  }
  // A temporary file that was not renamed would show up here, provided its extension differs from
  // .webp.
  for (const auto& entry : fs::directory_iterator(thumbs))
    EXPECT_EQ(entry.path().extension(), ".webp") << "left behind: " << entry.path();

  // image_updated for each thumbnail; progress for both passes (5 rows: the start and the last).
  const std::string uuid = primary_uuid();
  std::set<std::string> updated;
  for (const auto& e : events.of_type("image_updated")) updated.insert(e.data);
  // The set compared below ignores order but would also swallow a repeated event, so the number of
  // events is checked separately.
  EXPECT_EQ(events.of_type("image_updated").size(), 5u);
  // EventLog keeps what it has seen, so the scan's events are still in the total. Completion may
  // add five image_updated and four task_progress events and nothing else.
  EXPECT_EQ(events.events().size(), scan_events + 5 + 4);
  std::set<std::string> expected_updated;
  for (const auto& [id, hash] : hashes)
    expected_updated.insert("{\"directory_id\":" + std::to_string(dir) + ",\"image_id\":" + std::to_string(id) +
                            ",\"thumbnail_ready\":true}");
  EXPECT_EQ(updated, expected_updated);
  auto progress = [&](const std::string& phase, int processed, int total) {
    return "{\"directory_id\":" + std::to_string(dir) + ",\"library_id\":\"" + uuid + "\",\"phase\":\"" + phase +
           "\",\"processed\":" + std::to_string(processed) +
           ",\"task_type\":\"complete_directory_imports\",\"total\":" + std::to_string(total) + "}";
  };
  std::vector<std::string> progress_sent;
  for (const auto& e : events.of_type("task_progress")) progress_sent.push_back(e.data);
  // Vectors are compared here because order matters: the thumbnail pass must report its start and
  // end before the hashing pass begins.
  EXPECT_EQ(progress_sent, (std::vector<std::string>{progress("thumbnails", 0, 5), progress("thumbnails", 5, 5),
                                                     progress("hashing", 0, 5), progress("hashing", 5, 5)}));
  EXPECT_TRUE(logs.contains("[TaskQueue] Directory #" + std::to_string(dir) + ": 5 images need thumbnails"));

  // Perceptual hashes: copied for a.jpg, computed for the others; the clip measured.
  EXPECT_EQ(dir_conn(dir)->query_one<std::string>("SELECT perceptual_hash FROM images WHERE id = ?1", image_a),
            "copied-from-sibling");
  // Together with the copied value above, this shows that the other four images got a hash of
  // their own, the clip included.
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM images WHERE perceptual_hash IS NULL"), 0);
  {
    auto st = dir_conn(dir)->prepare("SELECT width, height, duration FROM images WHERE id = ?1");
    st.bind(1, image_id_of(dir, clip));
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get<std::int64_t>(0), 320);
    EXPECT_EQ(st.get<std::int64_t>(1), 240);
    EXPECT_NEAR(st.get<double>(2), 2.0, 0.1);
  }
  EXPECT_TRUE(logs.contains("[TaskQueue] Complete imports for directory #" + std::to_string(dir) +
                            ": 5 thumbnails, 5 perceptual hashes, 1 video probes"));

  // Age detection for the four pictures (not the clip), with their paths.
  EXPECT_TRUE(logs.contains("[TaskQueue] Queued 4 age-detection tasks after thumbnails for directory #" +
                            std::to_string(dir)));
  auto st = conn()->prepare("SELECT payload, priority FROM task_queue WHERE task_type = 'age_detect' ORDER BY id");
  std::set<std::string> age_paths;
  while (st.step()) {
    const Json payload = Json::parse(st.get<std::string>(0));
    EXPECT_EQ(st.get<std::int64_t>(1), 10);
    EXPECT_EQ(payload["directory_id"], dir);
    EXPECT_EQ(payload["library_id"], uuid);
    // Looks the id up again from the path in the payload, so a task that pairs one picture's id
    // with another's path fails.
    EXPECT_EQ(payload["image_id"], image_id_of(dir, payload["image_path"].get<std::string>()));
    age_paths.insert(payload["image_path"].get<std::string>());
  }
  EXPECT_EQ(age_paths, (std::set<std::string>{a.string(), b.string(), c.string(), f.string()}));
  // Such a task reaches its body, which passes over the picture while the age detector is not running.
  ASSERT_TRUE(registered_task_bodies().age_detect) << "the program has no body for the age_detect task";
  EXPECT_EQ(run("age_detect", Json{{"image_id", image_a}, {"directory_id", dir}}), "");
  EXPECT_TRUE(logs.contains("[TaskQueue] Skipping age detect for image #" + std::to_string(image_a) +
                            " (age-detector not running)"));

  // A second run finds nothing left to do.
  EventLog again(*state->events);
  // The same payload is run again. All counts in the log line drop to zero, since thumbnails,
  // hashes and the clip's measurements are already there.
  ASSERT_EQ(run(completion.task_type, Json::parse(*completion.payload)), "");
  EXPECT_TRUE(again.of_type("image_updated").empty());
  EXPECT_TRUE(logs.contains("[TaskQueue] Complete imports for directory #" + std::to_string(dir) +
                            ": 0 thumbnails, 0 perceptual hashes, 0 video probes"));
}

TEST_F(ScanAndCompletion, CancelDuringThumbnailPassStopsBeforeHashing) {
  // Width and colour both change with `i`, so the six files differ in content and are not taken
  // for duplicates. The largest colour value is 150, which fits in a byte.
  for (int i = 0; i < 6; ++i)
    write_solid(folder() / fmt::format("p{}.png", i), 64 + static_cast<std::uint32_t>(i), 64,
                {static_cast<std::uint8_t>(i * 30), 1, 2, 255});
  const std::int64_t dir = add_watch_directory(folder());
  conn()->execute("UPDATE watch_directories SET auto_age_detect = 1 WHERE id = ?1", dir);
  run_directory_scan(*state, library(), folder().string(), dir, true, false, true);
  // Subscribed after the scan, so the events checked below come from the completion alone.
  EventLog events(*state->events);

  core::CancellationToken token;
  CompletionOptions options;
  // With a single worker the cut is exact. With more, another thumbnail could already be under way
  // when the token is cancelled, and the count of 2 would not be certain.
  options.threads = 1;
  // The lambda cancels its own copy of the token while completion gets the outer one, so the test
  // depends on copies sharing one cancelled state.
  options.after_thumbnail = [token](std::uint64_t processed) {
    if (processed == 2) token.cancel();
  };
  const CompletionSummary summary = complete_directory_imports(*state, library(), dir, token, options);
  EXPECT_TRUE(summary.cancelled);
  EXPECT_EQ(summary.thumbnails, 2u);
  EXPECT_EQ(events.of_type("image_updated").size(), 2u);
  EXPECT_TRUE(logs.contains("[TaskQueue] Complete imports cancelled during thumbnail pass"));
  for (const auto& e : events.of_type("task_progress")) EXPECT_EQ(e.data.find("hashing"), std::string::npos);
  EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM images WHERE perceptual_hash IS NOT NULL"), 0);
  // auto_age_detect is on for this directory, so an empty queue shows that a cancelled pass stops
  // before the step that queues age detection.
  EXPECT_EQ(count_rows(), 0);  // no age detection queued
}

TEST_F(ScanAndCompletion, ADirectoryRemovedDuringItsScanOrCompletionEndsTheWorkQuietly) {
  for (int i = 0; i < 5; ++i)
    write_solid(folder() / fmt::format("r{}.png", i), 40 + static_cast<std::uint32_t>(i), 40,
                {static_cast<std::uint8_t>(i * 40), 9, 9, 255});
  // Builds a callback that removes the directory on its first call and does nothing afterwards, as
  // the hooks can fire once per item. std::exchange sets `done` and returns its old value. The
  // flag lives in the closure, so each copy of the closure has its own.
  const auto remove_once = [this](std::int64_t dir) {
    return [this, dir, done = false]() mutable {
      if (std::exchange(done, true)) return;
      remove_watch_directories(library(), {dir}, false);
    };
  };

  // Removed while the scan imports its first file: the scan ends at the next one.
  const std::int64_t scanned = add_watch_directory(folder());
  ScanOptions options;
  // The hook runs just before the first image row is inserted, so the directory disappears in the
  // middle of an import and not between two files.
  options.import.before_image_insert = remove_once(scanned);
  ScanCounts counts;
  ASSERT_NO_THROW(counts = run_directory_scan(*state, library(), folder().string(), scanned, true, false, true, options));
  // Of the five files one was counted before the removal; the scan notices it at the next file and
  // ends without counting that one or recording an error.
  EXPECT_EQ(counts.found, 1u);
  EXPECT_EQ(counts.errors, 0u);
  // The level is part of the text, so the stop must be logged as information, and exactly once.
  // The next check rules out warnings on the way.
  const std::string stopped = fmt::format("[INFO] [TaskQueue] Directory #{} was removed; its scan stops here", scanned);
  EXPECT_EQ(logs.count(stopped), 1u);
  EXPECT_EQ(logs.count("[WARN]"), 0u);
  // The removed directory's database must stay gone. A late write that opened it again by id could
  // bring the file back, which is why this is checked once more after the queued tasks have run.
  EXPECT_FALSE(db::directory_db_exists(library().directory_dbs.directories(), scanned));

  // Its tasks still waiting in the queue succeed without work, and the scan queues no completion.
  EXPECT_EQ(run("scan_directory", Json{{"directory_id", scanned}, {"directory_path", folder().string()}}), "");
  EXPECT_EQ(run("complete_directory_imports", Json{{"directory_id", scanned}}), "");
  EXPECT_EQ(count_rows(), 0);
  EXPECT_FALSE(db::directory_db_exists(library().directory_dbs.directories(), scanned));

  // Removed during the thumbnail pass of its completion: nothing after that item.
  const std::int64_t completed = add_watch_directory(folder());
  run_directory_scan(*state, library(), folder().string(), completed, true, false, true);
  // Switched on so that the empty queue at the end means something: without the flag, no age
  // detection would be expected anyway.
  conn()->execute("UPDATE watch_directories SET auto_age_detect = 1 WHERE id = ?1", completed);
  CompletionOptions completion;
  completion.threads = 1;
  // Kept in a local that the hook refers to, so the `done` flag is shared even if the options, and
  // the hook with them, are copied.
  auto remove_completed = remove_once(completed);
  completion.after_thumbnail = [&](std::uint64_t) { remove_completed(); };
  CompletionSummary summary;
  ASSERT_NO_THROW(summary = complete_directory_imports(*state, library(), completed, core::CancellationToken(),
                                                       completion));
  // The single worker finishes one thumbnail, the hook removes the directory, and the pass ends
  // before the second. The hashing pass therefore never gets an item.
  EXPECT_EQ(summary.thumbnails, 1u);
  EXPECT_EQ(summary.perceptual_hashes, 0u);
  EXPECT_EQ(logs.count(fmt::format(
                "[INFO] [TaskQueue] Directory #{} was removed; completing its imports stops here", completed)),
            1u);
  EXPECT_EQ(logs.count("[WARN]"), 0u);
  EXPECT_EQ(count_rows(), 0);  // no age detection queued
}

TEST_F(ScanAndCompletion, CleanDeletedScanKeepsOfflineDriveRowsAndSurvivesLinkLoops) {
  // A removable drive mounted under a folder the test names as a mount root.
  const fs::path mounts = files() / "media";
  const fs::path drive = mounts / "usbdisk";
  fs::create_directories(drive);
  write_solid(drive / "far.png", 80, 80, {10, 200, 10, 255});
  write_solid(folder() / "keep.png", 81, 80, {10, 20, 200, 255});
  write_solid(folder() / "gone.png", 82, 80, {200, 20, 10, 255});
  fs::create_directories(folder() / "sub");
  write_solid(folder() / "sub" / "deep.png", 83, 80, {100, 100, 100, 255});
  // Links that lead back up the tree, and one that leads to itself.
  fs::create_directory_symlink(folder(), folder() / "sub" / "up");
  fs::create_directory_symlink("..", folder() / "sub" / "parent");
  fs::create_symlink(folder() / "sub" / "self", folder() / "sub" / "self");

  const std::int64_t dir = add_watch_directory(folder());
  ScanOptions options;
  // Names the temporary folder as a mount root, so usbdisk below it counts as a drive without a
  // real mount on the machine.
  options.mounts.roots = {mounts};
  const ScanCounts first = run_directory_scan(*state, library(), folder().string(), dir, true, false, true, options);
  EXPECT_EQ(first.found, 3u);
  EXPECT_EQ(first.imported, 3u);
  // far.png lies outside the watched folder, where the scan cannot meet it, so it is imported
  // directly into the same directory's database.
  ASSERT_EQ(import_file(*state, library(), (drive / "far.png").string(), dir, true).status, ImportStatus::Imported);

  // The drive is unplugged (its mount folder goes) and one file is deleted.
  fs::remove_all(drive);
  fs::remove(folder() / "gone.png");
  // The second flag is now true, which makes the scan also drop rows whose file no longer exists.
  // The first scan left it off.
  const ScanCounts second = run_directory_scan(*state, library(), folder().string(), dir, true, true, true, options);
  // keep.png and deep.png are still on disk, and both are already stored, so they count as found
  // and as duplicates.
  EXPECT_EQ(second.found, 2u);
  EXPECT_EQ(second.duplicates, 2u);

  std::set<std::string> paths;
  auto st = dir_conn(dir)->prepare("SELECT original_path FROM image_files");
  while (st.step()) paths.insert(st.get<std::string>(0));
  EXPECT_EQ(paths, (std::set<std::string>{(drive / "far.png").string(), (folder() / "keep.png").string(),
                                          (folder() / "sub" / "deep.png").string()}));
  // The stored count covers all remaining rows, including far.png on the absent drive: 3, although
  // this scan found 2 files.
  EXPECT_EQ(conn()->query_one<std::int64_t>("SELECT image_count FROM watch_directories WHERE id = ?1", dir), 3);
}

TEST_F(ScanAndCompletion, ScansLeaveOutEveryRegisteredLibraryRootBelowTheWatchedFolder) {
  // A mounted library whose data folder lies inside the watched folder, with pictures of the
  // program's own kind in its folders; a link to the primary's data folder; and the user's own
  // pictures, including one in an unregistered folder that only looks like a data folder.
  const fs::path data = folder() / "BrindleHub";
  fs::create_directories(data);
  db::register_library(*state->libraries, db::open_library(data, "Mounted"));
  fs::create_directories(data / "previews");
  fs::create_directories(data / "Created Images");
  write_solid(data / "thumbnails" / "00000000000000aa.webp", 30, 30, {1, 2, 3, 255});
  write_solid(data / "previews" / "p.png", 31, 30, {4, 5, 6, 255});
  write_solid(data / "Created Images" / "made.png", 32, 30, {7, 8, 9, 255});
  write_solid(data / "stray.png", 33, 30, {10, 11, 12, 255});
  // This picture sits in the primary library's own folder and can be reached from the watched
  // folder through the link made next, so a root must be recognised behind a link too.
  write_solid(root() / "thumbnails" / "00000000000000bb.png", 34, 30, {13, 14, 15, 255});
  fs::create_directory_symlink(root(), folder() / "primary-link");
  write_solid(folder() / "mine.png", 40, 30, {200, 0, 0, 255});
  fs::create_directories(folder() / "old-data" / "thumbnails");
  write_solid(folder() / "old-data" / "thumbnails" / "kept.png", 41, 30, {0, 200, 0, 255});

  const std::int64_t dir = add_watch_directory(folder());
  const ScanCounts counts = run_directory_scan(*state, library(), folder().string(), dir, true, false, true);
  // What remains is mine.png and kept.png. The folder old-data/thumbnails is scanned because
  // leaving a folder out depends on the registry, not on its name.
  EXPECT_EQ(counts.found, 2u);
  std::set<std::string> paths;
  auto st = dir_conn(dir)->prepare("SELECT original_path FROM image_files");
  while (st.step()) paths.insert(st.get<std::string>(0));
  EXPECT_EQ(paths, (std::set<std::string>{(folder() / "mine.png").string(),
                                          (folder() / "old-data" / "thumbnails" / "kept.png").string()}));

  // A watched folder inside a data folder is walked like any other; only roots below it are left out.
  const std::int64_t created = add_watch_directory(data / "Created Images");
  EXPECT_EQ(run_directory_scan(*state, library(), (data / "Created Images").string(), created, true, false, true).found,
            1u);
  const std::int64_t whole = add_watch_directory(data);
  // The library root is now the watched folder itself, so it is not left out. The four files are
  // the ones in thumbnails, previews and Created Images, plus stray.png.
  EXPECT_EQ(run_directory_scan(*state, library(), data.string(), whole, true, false, true).found, 4u);
}

TEST(ScanWalk, SystemFoldersAreNeverEnteredEvenThroughLinks) {
  tessara::testing::TempDir tmp;
  tessara::testing::write_file(tmp.path() / "mine.png", "x");
  // Each link has the plain name of its target, such as "proc", inside the temporary folder. The
  // walk must therefore judge where a link leads, not where it stands.
  for (const char* sys : {"/proc", "/sys", "/dev", "/run"})
    fs::create_directory_symlink(sys, tmp.path() / fs::path(sys).filename());
  std::vector<fs::path> seen;
  walk_folder(tmp.path(), true, [&](const fs::path& p) { seen.push_back(p); });
  // The file holds a single letter and is still reported, so the walk does not look at whether a
  // picture can be decoded.
  EXPECT_EQ(seen, std::vector<fs::path>{tmp.path() / "mine.png"});
}

TEST_F(ScanAndCompletion, LibraryRootIsRecognisedInAnySpellingWhileRegistered) {
  const fs::path data = folder() / "data";
  fs::create_directories(data);
  const std::string uuid = db::register_library(*state->libraries, db::open_library(data, "Mounted"));
  fs::create_directory_symlink(data, files() / "data-link");
  // The folder x has to exist, because the spelling x/../data below passes through it.
  fs::create_directories(folder() / "x");
  struct Case {
    fs::path path;
    bool root;
  };
  // The true cases reach a root directly, through dots or through a link. The false ones are a
  // folder inside a root, a folder above one, and a path that does not exist, which must give
  // false and not an error.
  const std::vector<Case> cases = {
      {root(), true},
      {data, true},
      {data / ".", true},
      {folder() / "x" / ".." / "data", true},
      {files() / "data-link", true},
      {data / "thumbnails", false},
      {folder(), false},
      {files() / "missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(is_library_root(*state->libraries, c.path), c.root);
  }
  // The folder is still on disk after this, so the change to false shows that registration decides
  // and not the folder's contents.
  ASSERT_TRUE(db::unregister_library(*state->libraries, uuid));
  EXPECT_FALSE(is_library_root(*state->libraries, data));
}

TEST(ThumbnailThreads, CountFollowsTheVariableClampedToOneToEight) {
  struct Case {
    std::optional<std::string_view> env;
    std::size_t processors;
    std::size_t threads;
  };
  // A readable number wins over the processor count and is clamped: "0" gives 1, and "32" gives 8
  // even with 2 processors. Unset, empty, negative, space-led or overflowing text falls back to
  // the processors, so "-3" with 3 gives 3 and unset with 64 gives 8. An unknown count of 0
  // processors gives 4.
  const std::vector<Case> cases{
      {"0", 16, 1},      {"3", 16, 3},       {"+3", 16, 3},   {"32", 2, 8},  {std::nullopt, 6, 6},
      {std::nullopt, 64, 8}, {"abc", 2, 2},  {"-3", 3, 3},    {"", 5, 5},    {" 3", 5, 5},
      {"99999999999999999999999", 4, 4}, {std::nullopt, 0, 4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(thumbnail_thread_count(c.env, c.processors), c.threads)
        << (c.env ? std::string(*c.env) : "unset") << " / " << c.processors;
}

}  // namespace
}  // namespace tessara::services
