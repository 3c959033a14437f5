/*
 * Imports real files into a temporary library and checks the outcome together with what it leaves
 * behind: rows in the directory's database, the image count in the library's database, the
 * thumbnail and the published event. The tests cover new files, known paths and contents,
 * rewritten files, two imports at once, videos and a locked database. Hooks in ImportOptions let a
 * test hold an import just before its insert or replace its sleeping, so races and retries run in
 * a fixed order.
 */
#include "services/library/importer.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/log.h"
#include "db/directory_db.h"
#include "support/image_fixtures.h"
#include "core/app_state.h"
#include "services/media/file_identity.h"
#include "services/media/media_tools.h"
#include "support/test_env.h"
#include "support/tool_fakes.h"

namespace tessara::services {
namespace {

using namespace std::chrono_literals;
using tessara::testing::run_ffmpeg;
using tessara::testing::TempDir;
using tessara::testing::webp_kind;
using tessara::testing::write_file;
using tessara::testing::write_solid;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A library with one watched folder, `media_`. Each test starts with empty tables, and the
// fixture's helpers work on this one directory unless a test names another.
class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ / "lib");
    std::filesystem::create_directories(media_);
    library_ = std::make_unique<db::LibraryContext>(db::open_library(root_ / "lib", "Test Library"));
    auto conn = library_->pool.get();
    conn->execute("INSERT INTO watch_directories (path) VALUES (?1)", media_.string());
    dir_id_ = conn->last_insert_rowid();
    state_.events = std::make_shared<core::EventBus>();
    testing::reset_tool_availability();
  }

  ImportOutcome import(const std::filesystem::path& p, bool fast = false, const ImportOptions& options = {}) {
    return import_file(state_, *library_, p.string(), dir_id_, fast, options);
  }

  // The directory's own database, which holds images and image_files; watch_directories is in the
  // library's database, reached through library_->pool.
  db::PooledConnection dir_conn() { return db::directory_db_pool(library_->directory_dbs, dir_id_).get(); }

  // Reads the stored counter and does not count rows, so the tests can tell whether an import
  // keeps the two in step.
  std::int64_t image_count() {
    return library_->pool.get()->query_one<std::int64_t>("SELECT image_count FROM watch_directories WHERE id = ?1",
                                                         dir_id_);
  }
  std::int64_t count(const char* sql) { return dir_conn()->query_one<std::int64_t>(sql); }
  // The path follows from the bytes the file has now. To find the thumbnail of an old content,
  // call this before the file is rewritten.
  std::filesystem::path thumb_of(const std::filesystem::path& p) {
    return thumbnail_path(library_->root, compute_file_hash(p));
  }

  // Comes first because `media_` is built from it, and so that the folder is removed after the
  // library has been closed.
  TempDir root_;
  std::filesystem::path media_ = root_.path() / "media";
  std::unique_ptr<db::LibraryContext> library_;
  std::int64_t dir_id_ = 0;
  core::AppState state_;
};

// The events published on the library channel, as parsed JSON.
std::vector<nlohmann::json> drain(core::EventReceiver& rx) {
  std::vector<nlohmann::json> out;
  // Takes what is queued without waiting and stops at the first answer that carries no value.
  for (;;) {
    auto r = rx.try_recv();
    if (r.status != core::RecvStatus::Value) break;
    std::string frame = *r.value;
    // Cuts six characters in front and two behind, the room of \"data: \" and the closing blank
    // line of a server-sent event. A frame of 15 characters leaves the 7 from position 6.
    out.push_back(nlohmann::json::parse(frame.substr(6, frame.size() - 8)));
  }
  return out;
}

// Shifts the file's own time, so a change is visible without waiting, even where the file system
// keeps coarse times.
void set_mtime_later(const std::filesystem::path& p, std::chrono::seconds by) {
  std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + by);
}

TEST_F(ImportTest, ANewImageIsCataloguedWithThumbnailEventAndCount) {
  const auto photo = media_ / "Sunset.PNG";
  write_solid(photo, 120, 80);
  // Subscribed before the import, so that its event lands in this queue.
  auto rx = state_.events->library_events.subscribe();

  ImportOutcome o = import(photo);
  ASSERT_EQ(o.status, ImportStatus::Imported);
  ASSERT_TRUE(o.image_id);
  const std::string hash = compute_file_hash(photo);
  // The stored name is the content hash with the extension in lower case: Sunset.PNG ends in .png
  // here, while original_filename keeps its spelling.
  EXPECT_EQ(o.filename, hash + ".png");
  EXPECT_EQ(o.directory_id, dir_id_);
  EXPECT_FALSE(o.message);

  auto conn = dir_conn();
  auto st = conn->prepare(
      "SELECT filename, original_filename, file_hash, perceptual_hash, width, height, file_size, duration, "
      "import_source, file_modified_at FROM images WHERE id = ?1");
  st.bind(1, *o.image_id);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get<std::string>(0), hash + ".png");
  EXPECT_EQ(st.get<std::string>(1), "Sunset.PNG");
  EXPECT_EQ(st.get<std::string>(2), hash);
  EXPECT_EQ(st.get<std::optional<std::string>>(3), compute_perceptual_hash(photo));
  EXPECT_EQ(st.get<std::int64_t>(4), 120);
  EXPECT_EQ(st.get<std::int64_t>(5), 80);
  EXPECT_EQ(st.get<std::int64_t>(6), static_cast<std::int64_t>(std::filesystem::file_size(photo)));
  // A still picture has no duration, which is stored as NULL and not as 0.
  EXPECT_TRUE(st.is_null(7));
  EXPECT_EQ(st.get<std::string>(8), media_.string());
  EXPECT_EQ(st.get<std::optional<std::string>>(9), system_time_to_rfc3339(read_file_times(photo).modified));

  auto files = conn->prepare("SELECT image_id, original_path, file_extension, file_exists, file_status FROM image_files");
  ASSERT_TRUE(files.step());
  EXPECT_EQ(files.get<std::int64_t>(0), *o.image_id);
  EXPECT_EQ(files.get<std::string>(1), photo.string());
  EXPECT_EQ(files.get<std::string>(2), "png");
  EXPECT_EQ(files.get<std::int64_t>(3), 1);
  EXPECT_EQ(files.get<std::string>(4), "available");

  // VP8L marks lossless WebP; the frame grabbed from a video further down is stored as lossy \"VP8
  // \".
  EXPECT_EQ(webp_kind(thumbnail_path(library_->root, hash)), "VP8L");
  EXPECT_EQ(image_count(), 1);

  auto events = drain(rx);
  // Must hold before events[0] is read.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "image_added");
  // The whole object is compared, so an extra or missing field fails too. The thumbnail address
  // needs the directory id because image ids belong to one directory's database.
  EXPECT_EQ(events[0]["data"],
            (nlohmann::json{{"image_id", *o.image_id},
                            {"directory_id", dir_id_},
                            {"filename", hash + ".png"},
                            {"thumbnail", "/api/images/" + std::to_string(*o.image_id) + "/thumbnail?directory_id=" +
                                              std::to_string(dir_id_) + "&library_id=" + library_->uuid}}));
}

TEST_F(ImportTest, KnownPathsAndKnownContentAreDuplicates) {
  const auto a = media_ / "a.jpg";
  write_solid(a, 64, 48);
  const auto first = import(a);
  ASSERT_EQ(first.status, ImportStatus::Imported);
  // Subscribed after the first import, so the check at the end sees only events of the duplicates,
  // and there must be none.
  auto rx = state_.events->library_events.subscribe();

  // Unchanged: nothing is written.
  auto again = import(a);
  EXPECT_EQ(again.status, ImportStatus::Duplicate);
  EXPECT_EQ(again.image_id, first.image_id);
  EXPECT_EQ(again.message, "Path already imported");
  EXPECT_FALSE(again.filename);

  // Touched: same bytes, newer time, which is stored.
  set_mtime_later(a, 5s);
  auto touched = import(a);
  EXPECT_EQ(touched.message, "Path already imported");
  EXPECT_EQ(touched.image_id, first.image_id);
  EXPECT_EQ(dir_conn()->query_one<std::string>("SELECT file_modified_at FROM images WHERE id = ?1", *first.image_id),
            system_time_to_rfc3339(read_file_times(a).modified));

  // A copy at a new path joins the image.
  std::filesystem::copy_file(a, media_ / "copy.jpg");
  auto copy = import(media_ / "copy.jpg");
  EXPECT_EQ(copy.status, ImportStatus::Duplicate);
  EXPECT_EQ(copy.image_id, first.image_id);
  EXPECT_EQ(copy.message, "Duplicate file (added new path reference)");
  EXPECT_FALSE(copy.filename);

  // Three further imports have added one path row and no image, so the counter stays at 1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM image_files"), 2);
  EXPECT_EQ(image_count(), 1);
  EXPECT_TRUE(drain(rx).empty());
}

TEST_F(ImportTest, ARewrittenFileLeavesItsOldImage) {
  // Both rounds share one library. The second starts from the same picture as the first, which
  // counts as new again only because the first round removed its old image with the last path.
  for (bool second_path : {false, true}) {
    SCOPED_TRACE(second_path ? "image has a second path" : "only path");
    const auto a = media_ / (second_path ? "b.png" : "a.png");
    write_solid(a, 50, 50, {1, 2, 3, 255});
    const auto old = import(a);
    ASSERT_EQ(old.status, ImportStatus::Imported);
    // Taken before the rewrite, since thumb_of() hashes the current bytes.
    const auto old_thumb = thumb_of(a);
    ASSERT_TRUE(std::filesystem::exists(old_thumb));
    if (second_path) {
      std::filesystem::copy_file(a, media_ / "b-copy.png");
      ASSERT_EQ(import(media_ / "b-copy.png").status, ImportStatus::Duplicate);
    }

    // The colour differs between the rounds: the first round's new image stays in the catalogue,
    // and the same bytes again would be a duplicate of it.
    write_solid(a, 70, 30, {9, 8, second_path ? std::uint8_t{7} : std::uint8_t{6}, 255});
    // Moves the time clearly past the stored one, so the path is not taken for unchanged.
    set_mtime_later(a, 10s);
    const auto fresh = import(a);
    EXPECT_EQ(fresh.status, ImportStatus::Imported) << fresh.message.value_or("");
    ASSERT_TRUE(fresh.image_id);
    EXPECT_NE(*fresh.image_id, *old.image_id);
    EXPECT_EQ(dir_conn()->query_one<std::int64_t>("SELECT image_id FROM image_files WHERE original_path = ?1",
                                                  a.string()),
              *fresh.image_id);
    const auto old_rows =
        dir_conn()->query_one<std::int64_t>("SELECT COUNT(*) FROM images WHERE id = ?1", *old.image_id);
    // The old image goes with its last path. In the second round b-copy.png still refers to it, so
    // its row and its thumbnail stay.
    EXPECT_EQ(old_rows, second_path ? 1 : 0);
    EXPECT_EQ(std::filesystem::exists(old_thumb), second_path);
    EXPECT_TRUE(std::filesystem::exists(thumb_of(a)));
  }
}

// Lets two threads go on only once both have arrived (or after two minutes, so a broken import
// cannot hang the suite; a busy machine may start the second thread late).
// Each arrival waits up to `wait` for the second one.
class Meeting {
 public:
  explicit Meeting(std::chrono::milliseconds wait = std::chrono::minutes(2)) : wait_(wait) {}
  void arrive() {
    std::unique_lock lk(mu_);
    ++arrived_;
    cv_.notify_all();
    // The count is checked before waiting and after each wake-up, so the second thread passes
    // straight through and a stray wake-up lets nobody go early.
    cv_.wait_for(lk, wait_, [&] { return arrived_ >= 2; });
  }
  int arrived() {
    std::lock_guard lk(mu_);
    return arrived_;
  }

 private:
  std::chrono::milliseconds wait_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

TEST_F(ImportTest, TwoImportsOfTheSameNewContentMeetAtTheInsert) {
  write_solid(media_ / "one.png", 40, 30, {5, 6, 7, 255});
  // The same bytes under two names: neither path is known, so the two imports can only collide
  // over the content.
  std::filesystem::copy_file(media_ / "one.png", media_ / "two.png");
  auto rx = state_.events->library_events.subscribe();
  Meeting meeting;
  ImportOptions options;
  // Both threads share these options and the meeting by reference, which holds because they are
  // joined before either goes out of scope.
  options.before_image_insert = [&] { meeting.arrive(); };

  ImportOutcome results[2];
  // Each thread writes its own element, and the results are read after the joins, so no lock is
  // needed.
  std::thread t1([&] { results[0] = import(media_ / "one.png", false, options); });
  std::thread t2([&] { results[1] = import(media_ / "two.png", false, options); });
  t1.join();
  t2.join();
  ASSERT_EQ(meeting.arrived(), 2) << "both imports must pass the hash lookup before either inserts";

  // Either thread may win. If the first did not import, the second is taken as the winner, and the
  // two asserts below check that guess.
  const int winner = results[0].status == ImportStatus::Imported ? 0 : 1;
  const ImportOutcome& won = results[winner];
  const ImportOutcome& lost = results[1 - winner];
  ASSERT_EQ(won.status, ImportStatus::Imported);
  ASSERT_EQ(lost.status, ImportStatus::Duplicate);
  EXPECT_EQ(lost.message, "Duplicate file (race condition resolved)");
  EXPECT_EQ(lost.image_id, won.image_id);
  // The loser of this race carries the stored name, unlike a plain duplicate, whose filename is
  // empty.
  EXPECT_EQ(lost.filename, won.filename);

  EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 1);
  // The loser's path is not lost: both files now belong to the winner's image.
  EXPECT_EQ(dir_conn()->query_one<std::int64_t>("SELECT COUNT(*) FROM image_files WHERE image_id = ?1", *won.image_id),
            2);
  EXPECT_EQ(image_count(), 1);
  EXPECT_EQ(drain(rx).size(), 1u);
}

// A second watched directory of the library, over `folder`.
std::int64_t add_directory(const db::LibraryContext& library, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  auto conn = library.pool.get();
  conn->execute("INSERT INTO watch_directories (path) VALUES (?1)", folder.string());
  const std::int64_t id = conn->last_insert_rowid();
  // Opens the directory's database once here, so that it exists before import threads or direct
  // inserts use it.
  db::directory_db_pool(library.directory_dbs, id).get();
  return id;
}

TEST_F(ImportTest, TwoFoldersWatchingOneFileImportItOnceWhenTheyMeet) {
  // `inner` lies within `media_`, so both watched folders contain the file.
  const std::int64_t inner = add_directory(*library_, media_ / "inner");
  const auto file = media_ / "inner" / "both.png";
  write_solid(file, 40, 30, {5, 6, 7, 255});
  // The imports would meet at the insert: the second one waits for its claim instead, so only one
  // arrives there, waits a little in vain and goes on.
  Meeting meeting(1s);
  ImportOptions options;
  options.before_image_insert = [&] { meeting.arrive(); };

  ImportOutcome results[2];
  std::thread t1([&] { results[0] = import_file(state_, *library_, file.string(), dir_id_, true, options); });
  std::thread t2([&] { results[1] = import_file(state_, *library_, file.string(), inner, true, options); });
  t1.join();
  t2.join();
  // A count of 2 would mean that both imports got past the claim and were about to insert the same
  // path.
  EXPECT_EQ(meeting.arrived(), 1);
  const int winner = results[0].status == ImportStatus::Imported ? 0 : 1;
  ASSERT_EQ(results[winner].status, ImportStatus::Imported) << results[winner].message.value_or("");
  const ImportOutcome& lost = results[1 - winner];
  ASSERT_EQ(lost.status, ImportStatus::Duplicate) << lost.message.value_or("");
  EXPECT_EQ(lost.message, "Path already imported");
  // The loser reports the directory that holds the file, even though it was called for the other
  // one.
  EXPECT_EQ(lost.directory_id, results[winner].directory_id);
  EXPECT_EQ(lost.image_id, results[winner].image_id);
  // Each directory has a database of its own, so no constraint in one can see a row in the other;
  // the sum over both shows that the path was stored once.
  std::int64_t rows = 0;
  for (const std::int64_t id : {dir_id_, inner})
    rows += db::directory_db_pool(library_->directory_dbs, id).get()->query_one<std::int64_t>(
        "SELECT COUNT(*) FROM image_files");
  EXPECT_EQ(rows, 1);
}

TEST_F(ImportTest, AFileHeldOutsideItsDirectorysFolderIsFoundByTheFolderThatContainsIt) {
  const std::int64_t elsewhere = add_directory(*library_, root_.path() / "elsewhere");
  // A row left by an earlier run (a batch move out of "elsewhere"), found when the library is first
  // asked, and a row this run adds for a path named directly.
  write_solid(media_ / "moved.png", 20, 10, {1, 2, 3, 255});
  write_solid(media_ / "named.png", 20, 10, {4, 5, 6, 255});
  {
    // The block gives the connection back before the import. The stored hash is not that of the
    // file, so the duplicate below can be recognised by its path alone.
    auto conn = db::directory_db_pool(library_->directory_dbs, elsewhere).get();
    conn->execute("INSERT INTO images (filename, file_hash) VALUES ('m.png', 'moved')");
    conn->execute("INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)", conn->last_insert_rowid(),
                  (media_ / "moved.png").string());
  }
  const ImportOutcome moved = import(media_ / "moved.png", true);
  EXPECT_EQ(moved.status, ImportStatus::Duplicate);
  EXPECT_EQ(moved.message, "Path already imported");
  EXPECT_EQ(moved.directory_id, elsewhere);

  // The file lies in `media_` but is imported for `elsewhere`, which becomes the owner of its row.
  const ImportOutcome named = import_file(state_, *library_, (media_ / "named.png").string(), elsewhere, true);
  ASSERT_EQ(named.status, ImportStatus::Imported);
  const ImportOutcome again = import(media_ / "named.png", true);
  EXPECT_EQ(again.status, ImportStatus::Duplicate);
  EXPECT_EQ(again.directory_id, elsewhere);
  EXPECT_EQ(again.image_id, named.image_id);
  // Both imports for `media_` were answered from the other directory and added nothing here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM image_files"), 0);
}

TEST_F(ImportTest, APhotoTurnedByItsExifOrientationIsCataloguedUpright) {
  const auto photo = media_ / "phone.jpg";
  // Orientation 6 means a quarter turn, so the 120 by 80 pixels in the file are shown, and
  // catalogued, as 80 by 120.
  tessara::testing::write_picture(photo, tessara::testing::solid_picture(120, 80, 3, {90, 120, 30, 0}), 6);
  const ImportOutcome o = import(photo);
  ASSERT_EQ(o.status, ImportStatus::Imported);
  auto st = dir_conn()->prepare("SELECT width, height FROM images WHERE id = ?1");
  st.bind(1, *o.image_id);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get<std::int64_t>(0), 80);
  EXPECT_EQ(st.get<std::int64_t>(1), 120);
  const Picture thumb = decode_image_file(thumb_of(photo));
  // The longer side is scaled to 400, and 80 * 400 / 120 = 266.7 is rounded to 267. A small
  // picture is thus enlarged.
  EXPECT_EQ(thumb.width, 267u);
  EXPECT_EQ(thumb.height, 400u);
}

// Adds a two-second clip of 160 by 120 made by ffmpeg. The base SetUp has to run first, because it
// creates the folder that the clip is written to.
class VideoImportTest : public ImportTest {
 protected:
  void SetUp() override {
    ImportTest::SetUp();
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-pix_fmt", "yuv420p",
                            (media_ / "clip.mp4").string()}));
  }
};

TEST_F(VideoImportTest, FastImportLeavesTheSlowWorkForLater) {
  write_solid(media_ / "photo.png", 30, 20);
  const auto video = import(media_ / "clip.mp4", true);
  const auto photo = import(media_ / "photo.png", true);
  ASSERT_EQ(video.status, ImportStatus::Imported);
  ASSERT_EQ(photo.status, ImportStatus::Imported);

  auto st = dir_conn()->prepare("SELECT width, height, duration, perceptual_hash FROM images WHERE id = ?1");
  st.bind(1, *video.image_id);
  ASSERT_TRUE(st.step());
  // All four values of the video stay NULL, as does the missing thumbnail's file: a fast import
  // leaves probing and frame grabbing undone.
  for (int col = 0; col < 4; ++col) EXPECT_TRUE(st.is_null(col)) << "column " << col;
  EXPECT_FALSE(std::filesystem::exists(thumb_of(media_ / "clip.mp4")));

  auto pst = dir_conn()->prepare("SELECT width, height, perceptual_hash FROM images WHERE id = ?1");
  pst.bind(1, *photo.image_id);
  ASSERT_TRUE(pst.step());
  // A picture gets its size even in a fast import, but no perceptual hash and no thumbnail.
  EXPECT_EQ(pst.get<std::int64_t>(0), 30);
  EXPECT_EQ(pst.get<std::int64_t>(1), 20);
  EXPECT_TRUE(pst.is_null(2));
  EXPECT_FALSE(std::filesystem::exists(thumb_of(media_ / "photo.png")));
}

TEST_F(VideoImportTest, AFullVideoImportProbesAndGrabsAFrame) {
  const auto o = import(media_ / "clip.mp4");
  ASSERT_EQ(o.status, ImportStatus::Imported);
  auto st = dir_conn()->prepare("SELECT width, height, duration, perceptual_hash FROM images WHERE id = ?1");
  st.bind(1, *o.image_id);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get<std::int64_t>(0), 160);
  EXPECT_EQ(st.get<std::int64_t>(1), 120);
  // The length reported for a clip can differ a little from the requested one, hence the
  // tolerance.
  EXPECT_NEAR(st.get<double>(2), 2.0, 0.1);
  // Videos get no perceptual hash, even in a full import.
  EXPECT_TRUE(st.is_null(3));
  EXPECT_EQ(webp_kind(thumb_of(media_ / "clip.mp4")), "VP8 ");
}

TEST_F(ImportTest, PathsThatCannotBeImported) {
  // A folder with a picture's name, so that the extension alone cannot let it through.
  std::filesystem::create_directories(media_ / "folder.png");
  struct Case {
    std::filesystem::path path;
    const char* message;
  };
  for (const auto& c : {Case{media_ / "folder.png", "Not a file"}, Case{media_ / "gone.png", "File not found"}}) {
    auto o = import(c.path);
    // These failures come back as an outcome and are not thrown, with the directory still filled
    // in and no image id. The lasting database lock in the next test is thrown instead.
    EXPECT_EQ(o.status, ImportStatus::Error);
    EXPECT_EQ(o.message, c.message);
    EXPECT_FALSE(o.image_id);
    EXPECT_EQ(o.directory_id, dir_id_);
  }
  EXPECT_EQ(import_status_text(ImportStatus::Error), "error");

  // No extension: the stored name ends in a bare dot.
  write_file(media_ / "README", "plain text");
  auto o = import(media_ / "README");
  ASSERT_EQ(o.status, ImportStatus::Imported);
  EXPECT_EQ(o.filename, compute_file_hash(media_ / "README") + ".");
  EXPECT_EQ(dir_conn()->query_one<std::string>("SELECT file_extension FROM image_files"), "");
}

TEST_F(ImportTest, BusyInsertsAreRetriedTwice) {
  for (bool release_in_time : {true, false}) {
    SCOPED_TRACE(release_in_time ? "lock released" : "lock kept");
    const auto photo = media_ / (release_in_time ? "busy1.png" : "busy2.png");
    // Each round needs its own colour, or the second file would be a duplicate of the first and
    // reach no image insert.
    write_solid(photo, 20, 20, {release_in_time ? std::uint8_t{1} : std::uint8_t{2}, 0, 0, 255});
    // The pool hands back its one idle connection: make it give up on a lock at once, so the
    // retries are ours and not SQLite's own waiting.
    dir_conn()->exec("PRAGMA busy_timeout = 0");
    // A connection outside the pool takes the write lock at once. Readers are still let in, so the
    // import gets through its lookups and fails when it writes.
    auto locker = db::Connection::open(db::directory_db_path(library_->directory_dbs.directories(), dir_id_));
    locker.exec("BEGIN IMMEDIATE");
    std::vector<std::chrono::milliseconds> waits;
    ImportOptions options;
    // Stands in for the real sleep: it notes the wait and returns at once. In the first round the
    // lock is released during the second wait, so the third attempt succeeds.
    options.sleep = [&](std::chrono::milliseconds d) {
      waits.push_back(d);
      if (release_in_time && waits.size() == 2) locker.exec("COMMIT");
    };
    core::log::Capture capture;
    if (release_in_time) {
      EXPECT_EQ(import(photo, false, options).status, ImportStatus::Imported);
    } else {
      try {
        import(photo, false, options);
        ADD_FAILURE() << "expected the third busy failure to be returned";
      } catch (const core::AppError& e) {
        EXPECT_EQ(e.message(), "Database error: database is locked");
      }
      locker.exec("ROLLBACK");
    }
    // Both rounds wait 100 ms before the second attempt and 200 ms before the third. When the
    // third fails as well, there is no further wait and the error is thrown.
    EXPECT_THAT(waits, ElementsAre(100ms, 200ms));
    EXPECT_TRUE(capture.contains("Database busy during insert image record, retrying in 100ms (attempt 1/3)"));
    EXPECT_TRUE(capture.contains("Database busy during insert image record, retrying in 200ms (attempt 2/3)"));
  }
}

}  // namespace
}  // namespace tessara::services
