// Removing watched directories alone and in bulk, bulk verify and repair with the orphan-thumbnail
// sweep, and the de-duplication of registrations, on the real listener.
#include <gtest/gtest.h>

#include "core/log.h"
#include "db/directory_db.h"
#include "directory_server.h"
#include "services/library/directory_removal.h"
#include "support/catalogue_fixture.h"

namespace tessara::routes::directories::testing {
namespace {

using core::Json;
using tessara::testing::add_catalogue_item;
using tessara::testing::add_thumbnail;
using tessara::testing::CatalogueItem;
using tessara::testing::write_file;

// Pads n to 16 lowercase hex digits, so removal_hash(10) is "000000000000000a". The buffer holds
// those 16 characters and the terminating zero. The same number always gives the same hash, which
// lets a test tie a catalogue item to its thumbnail by number alone.
std::string removal_hash(int n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", n);
  return buf;
}

// Gives each test two watched directories, a_ and b_, in the primary library of a running server.
// Tests act on a_ and use b_ to show that a neighbour is left alone.
class Removal : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = s_.add(s_.make_folder("a"));
    b_ = s_.add(s_.make_folder("b"));
    // Adding a directory queues a scan, so the queue is settled here and no test starts with
    // waiting work.
    s_.exec(lib(), "UPDATE task_queue SET status = 'completed'");
  }
  const db::LibraryContext& lib() { return s_.primary(); }
  // Looks in the primary library only; tests that need a mounted library's thumbnail build that
  // path themselves.
  fs::path thumb(int n) { return lib().root / "thumbnails" / (removal_hash(n) + ".webp"); }
  // A directory has both a row in watch_directories and a database of its own. This checks the
  // second, so a removal that handles just one of them is noticed.
  bool db_file(std::int64_t id) { return db::directory_db_exists(lib().directory_dbs.directories(), id); }
  std::int64_t rows(const std::string& sql) { return s_.query_int(lib(), sql); }

  DirectoryServer s_;
  std::int64_t a_ = 0;
  std::int64_t b_ = 0;
};

// A delete without keep_images takes the images along: tag counts drop, thumbnails go, tracks are
// withdrawn, and the row and database disappear.
TEST_F(Removal, DeleteTakesTagCountsThumbnailsMusicAndTheDatabase) {
  // The starting counts make each tag a different case. Tag 1 is on both items, 5 - 2 = 3. Tag 2
  // is on one, 1 - 1 = 0. Tag 3 is on both but starts at 1, so a plain subtraction would store -1.
  s_.exec(lib(), "INSERT INTO tags (id, name, post_count) VALUES (1, 'A', 5), (2, 'B', 1), (3, 'C', 1)");
  add_catalogue_item(lib(), a_, CatalogueItem{removal_hash(1), {{"/x/1.png"}}, false, {1, 2, 3}});
  add_catalogue_item(lib(), a_, CatalogueItem{removal_hash(2), {{"/x/2.png"}}, false, {1, 3}});
  add_thumbnail(lib(), removal_hash(1));
  add_thumbnail(lib(), removal_hash(2));
  // Both tracks share album 1 and differ in directory_id, so a withdrawal that went by album would
  // wrongly take the second track as well.
  s_.exec(lib(),
          "INSERT INTO music_albums (id, album_key, title, artist) VALUES (1, 'k', 't', 'a');"
          "INSERT INTO music_tracks (path, directory_id, album_id, title, artist, artwork_path) VALUES "
          "('/m/1.mp3', " + std::to_string(a_) + ", 1, 't', 'a', NULL), ('/m/2.mp3', " + std::to_string(b_) +
              ", 1, 't', 'a', NULL)");

  Reply r = s_.request("DELETE", "/api/directories/" + std::to_string(a_));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"deleted":1,"image_count":2,"images_removed":true})");
  EXPECT_EQ(rows("SELECT post_count FROM tags WHERE id = 1"), 3);
  EXPECT_EQ(rows("SELECT post_count FROM tags WHERE id = 2"), 0);
  EXPECT_EQ(rows("SELECT post_count FROM tags WHERE id = 3"), 0);  // 1 - 2, never below 0
  EXPECT_FALSE(fs::exists(thumb(1)));
  EXPECT_FALSE(fs::exists(thumb(2)));
  EXPECT_FALSE(db_file(a_));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM watch_directories WHERE id = " + std::to_string(a_)), 0);
  // The removed directory's track is marked unavailable, while the track of b_ on the same album
  // stays available.
  EXPECT_EQ(rows("SELECT is_available FROM music_tracks WHERE path = '/m/1.mp3'"), 0);
  EXPECT_EQ(rows("SELECT is_available FROM music_tracks WHERE path = '/m/2.mp3'"), 1);
}

// With keep_images=true the registration's database still goes, but the thumbnail and the tag
// count of 5 stay as they were.
TEST_F(Removal, KeepImagesKeepsThumbnailsAndCountsButNotTheDatabase) {
  s_.exec(lib(), "INSERT INTO tags (id, name, post_count) VALUES (1, 'A', 5)");
  add_catalogue_item(lib(), a_, CatalogueItem{removal_hash(1), {{"/x/1.png"}}, false, {1}});
  add_thumbnail(lib(), removal_hash(1));
  Reply r = s_.request("DELETE", "/api/directories/" + std::to_string(a_) + "?keep_images=true&library_id=" +
                                     s_.primary_uuid());
  ASSERT_EQ(r.status, 200u) << r.body;
  // image_count tells how many images the directory held, not how many were removed, so it is 1
  // even though images_removed is false.
  EXPECT_EQ(r.body, R"({"deleted":1,"image_count":1,"images_removed":false})");
  EXPECT_TRUE(fs::exists(thumb(1)));
  EXPECT_EQ(rows("SELECT post_count FROM tags WHERE id = 1"), 5);
  EXPECT_FALSE(db_file(a_));
  // A keep_images value that is not a boolean is refused with 400. The request aims at b_ because
  // a_ is already gone, so a 404 cannot hide the result.
  EXPECT_EQ(s_.request("DELETE", "/api/directories/" + std::to_string(b_) + "?keep_images=maybe").status, 400u);
}

TEST_F(Removal, UnknownIdsRemoveNothingAndCreateNoDatabase) {
  // Lies beyond both registered ids, so no row in this library has it.
  const std::int64_t unknown = b_ + 10;
  Reply one = s_.request("DELETE", "/api/directories/" + std::to_string(unknown));
  EXPECT_EQ(one.status, 404u);
  EXPECT_EQ(one.detail(), "Directory not found");
  // Guards against a lookup that creates a database for an id merely by opening it.
  EXPECT_FALSE(db_file(unknown));

  // The valid id comes first on purpose. If ids were removed as they were reached, a_ would be
  // gone before the unknown one was met; the checks below show that one miss refuses the whole
  // list.
  Reply bulk = s_.post("/api/directories/bulk-delete", Json({{"directory_ids", {a_, unknown}}}).dump());
  EXPECT_EQ(bulk.status, 404u);
  EXPECT_EQ(bulk.detail(), "Directory not found");
  EXPECT_TRUE(db_file(a_));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM watch_directories"), 2);
  EXPECT_FALSE(db_file(unknown));

  Reply lib404 = s_.request("DELETE", "/api/directories/" + std::to_string(a_) + "?library_id=");
  EXPECT_EQ(lib404.status, 404u);
  EXPECT_EQ(lib404.detail(), "Library '' not found or not mounted");
}

TEST_F(Removal, BulkDeleteRemovesTheListAndChecksTheLibraryEvenWhenEmpty) {
  add_catalogue_item(lib(), a_, CatalogueItem{removal_hash(1), {{"/x/1.png"}}});
  add_catalogue_item(lib(), b_, CatalogueItem{removal_hash(2), {{"/x/2.png"}}});
  // The library is resolved before the list is looked at, so even an empty list gets 404 for an
  // unknown library. Bulk verify and repair behave the other way round.
  Reply empty = s_.post("/api/directories/bulk-delete", R"({"directory_ids":[],"library_id":"nope"})");
  EXPECT_EQ(empty.status, 404u);
  EXPECT_EQ(empty.detail(), "Library 'nope' not found or not mounted");
  // An empty list in the default library succeeds and reports images_removed as false, although
  // keep_images was not given.
  Reply zero = s_.post("/api/directories/bulk-delete", R"({"directory_ids":[]})");
  EXPECT_EQ(zero.body, R"({"deleted":0,"image_count":0,"images_removed":false})");

  // A null library_id counts as absent and means the primary library. Each directory holds one
  // item, so image_count is 1 + 1 = 2.
  Reply r = s_.post("/api/directories/bulk-delete", Json({{"directory_ids", {a_, b_}}, {"library_id", nullptr}}).dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"deleted":2,"image_count":2,"images_removed":true})");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM watch_directories"), 0);
  // directory_ids itself is required: leaving it out is a 422, unlike giving an empty list.
  EXPECT_EQ(s_.post("/api/directories/bulk-delete", "{}").status, 422u);
}

TEST_F(Removal, BulkVerifyAndRepairReportEveryIdAndEmptyListsIgnoreTheLibrary) {
  const std::int64_t unknown = b_ + 10;
  // Unlike bulk delete, an unknown id does not fail the request. It gets an error entry of its own
  // and the other ids are still handled.
  Reply v = s_.post("/api/directories/bulk-verify", Json({{"directory_ids", {a_, unknown}}}).dump());
  ASSERT_EQ(v.status, 200u) << v.body;
  Json j = v.json();
  // The leading number counts the ids asked for, including the one that failed. a_ has no items
  // and the unknown id has nothing to check, so the other counts are 0.
  EXPECT_EQ(j["message"], "Verified 2 directories: 0 OK, 0 deleted, 0 offline");
  ASSERT_EQ(j["results"].size(), 2u);
  // Results follow the order of the request, so index 1 belongs to the unknown id.
  EXPECT_EQ(j["results"][1], Json({{"directory_id", unknown}, {"error", "Not found: Directory not found"}}));
  EXPECT_FALSE(db_file(unknown));

  Reply rp = s_.post("/api/directories/bulk-repair", Json({{"directory_ids", {a_, unknown}}}).dump());
  ASSERT_EQ(rp.status, 200u) << rp.body;
  j = rp.json();
  EXPECT_EQ(j["message"], "Repaired 2 directories: 0 OK, 0 fixed, 0 removed, 0 orphan thumbnails cleaned");
  EXPECT_EQ(j["results"][1], Json({{"directory_id", unknown}, {"error", "Not found: Directory not found"}}));
  EXPECT_EQ(j["totals"], Json({{"orphan_thumbnails", 0}, {"removed", 0}, {"repaired", 0}, {"valid", 0}}));

  // With no ids there is nothing to do, and the answer comes before the library is resolved, so
  // "nope" goes unnoticed and all totals are 0.
  EXPECT_EQ(s_.post("/api/directories/bulk-verify", R"({"directory_ids":[],"library_id":"nope"})").body,
            R"({"results":[],"totals":{"deleted":0,"drive_offline":0,"verified":0}})");
  EXPECT_EQ(s_.post("/api/directories/bulk-repair", R"({"directory_ids":[],"library_id":"nope"})").body,
            R"({"results":[],"totals":{"orphan_thumbnails":0,"removed":0,"repaired":0,"valid":0}})");
  // A single id is enough to have the library looked up and refused.
  EXPECT_EQ(s_.post("/api/directories/bulk-verify", R"({"directory_ids":[1],"library_id":"nope"})").status, 404u);
}

// A thumbnail is an orphan when neither the library's own images table nor a directory database
// has its hash. The first half checks which files go, the second that an unreadable database stops
// the sweep.
TEST_F(Removal, TheSweepRemovesOnlyThumbnailsNoDatabaseNames) {
  const std::string mounted = s_.mount_library();
  const db::LibraryHandle m = s_.library(mounted);
  const std::int64_t in_mounted = s_.add(s_.make_folder("m"), {{"library_id", mounted}});
  add_catalogue_item(lib(), a_, CatalogueItem{removal_hash(1), {{"/x/1.png"}}});
  // Hash 1 is known to the database of a_, hash 2 only to the library's images table, and hash 3
  // to neither. All three get a thumbnail, so the sweep must count exactly one orphan.
  s_.exec(lib(), "INSERT INTO images (filename, file_hash) VALUES ('l.png', '" + removal_hash(2) + "')");
  for (int n : {1, 2, 3}) add_thumbnail(lib(), removal_hash(n));
  const fs::path thumbs = lib().root / "thumbnails";
  // These two names do not end in .webp, so the sweep must pass over them although no database
  // knows them.
  write_file(thumbs / "keep.png", "p");
  write_file(thumbs / (removal_hash(4) + ".webp.bak"), "b");
  // An orphan by the same measure, but in the mounted library's folder, which the sweep does not
  // visit.
  const fs::path mounted_orphan = add_thumbnail(*m, removal_hash(5));

  // Aimed at the mounted library, the sweep still looks at the primary's folder.
  Reply r = s_.post("/api/directories/bulk-repair",
                    Json({{"directory_ids", {in_mounted}}, {"library_id", mounted}}).dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.json()["totals"]["orphan_thumbnails"], 1);
  EXPECT_TRUE(fs::exists(thumbs / (removal_hash(1) + ".webp")));
  EXPECT_TRUE(fs::exists(thumbs / (removal_hash(2) + ".webp")));
  EXPECT_FALSE(fs::exists(thumbs / (removal_hash(3) + ".webp")));
  EXPECT_TRUE(fs::exists(thumbs / "keep.png"));
  EXPECT_TRUE(fs::exists(thumbs / (removal_hash(4) + ".webp.bak")));
  EXPECT_TRUE(fs::exists(mounted_orphan));

  // A directory database that cannot be read stops the sweep before anything goes.
  add_thumbnail(lib(), removal_hash(6));
  // The file name carries the directory id, so this one stands for directory #77. Its content is
  // not a SQLite database and cannot be read for hashes.
  write_file(lib().directory_dbs.directories() / "77.db", std::string(4096, 'z'));
  core::log::Capture log;
  Reply blocked = s_.post("/api/directories/bulk-repair", Json({{"directory_ids", {a_}}}).dump());
  ASSERT_EQ(blocked.status, 200u) << blocked.body;
  // Hash 6 is in no database, so a sweep that ran would report 1 here. Its owner might be the
  // unreadable directory, hence nothing may be deleted.
  EXPECT_EQ(blocked.json()["totals"]["orphan_thumbnails"], 0);
  EXPECT_TRUE(fs::exists(thumbs / (removal_hash(6) + ".webp")));
  EXPECT_TRUE(log.contains("[WARN] [Repair] Skipping orphan thumbnail sweep: directory #77 could not be read: "));
}

TEST_F(Removal, DedupRemovesCrossLibraryRegistrationsThatReallyWent) {
  const std::string mounted = s_.mount_library();
  const db::LibraryHandle m = s_.library(mounted);
  // Names the folder that SetUp registered as a_. The canonical form is needed because the
  // comparison is against the stored path.
  const std::string a_path = fs::canonical(s_.make_folder("a")).string();
  // Row 5 repeats the primary's path exactly, row 6 adds a slash and row 7 an X. Only the exact
  // match counts as a duplicate, so one row goes and two stay.
  s_.exec(*m, "INSERT INTO watch_directories (id, path, name) VALUES (5, '" + a_path + "', 'a'), (6, '" + a_path +
                  "/', 'a2'), (7, '" + a_path + "X', 'a3')");
  // Row 5 gets a database and a thumbnail, since de-duplication drops the database but keeps the
  // images' thumbnails.
  add_catalogue_item(*m, 5, CatalogueItem{removal_hash(1), {{"/x/1.png"}}});
  add_thumbnail(*m, removal_hash(1));
  core::log::Capture log;

  Reply r = s_.post("/api/directories/dedup", "", std::nullopt);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"message":"Removed 1 duplicate directories","removed":1})");
  EXPECT_TRUE(log.contains("[tessara_lib::routes::directories][INFO] [Dedup] Removed cross-library duplicate: " +
                           a_path + " (id 5 from lib " + mounted + ")"));
  EXPECT_EQ(s_.query_int(*m, "SELECT COUNT(*) FROM watch_directories"), 2);  // the variants stay
  EXPECT_FALSE(db::directory_db_exists(m->directory_dbs.directories(), 5));
  EXPECT_TRUE(fs::exists(m->root / "thumbnails" / (removal_hash(1) + ".webp")));
  // The primary library's registrations win; it is the mounted copy that gives way.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM watch_directories"), 2);

  // A second run finds nothing left to remove, so repeating the request is harmless.
  EXPECT_EQ(s_.post("/api/directories/dedup", "", std::nullopt).body,
            R"({"message":"Removed 0 duplicate directories","removed":0})");
}

// Calls the service directly on a library opened without a server, because the table has to be
// rebuilt first to hold equal paths at all.
TEST(SameLibraryDedup, KeepsTheLowestIdOfEachPath) {
  tessara::testing::TempDir tmp;
  const db::LibraryContext lib = db::open_library(tmp.path(), "L");
  // A table from before the path became unique.
  lib.pool.get()->exec(
      "DROP TABLE watch_directories;"
      "CREATE TABLE watch_directories (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL, name TEXT);"
      "INSERT INTO watch_directories (id, path) VALUES (9, '/p'), (4, '/p'), (6, '/q'), (2, '/p'), (3, '/P');");
  // Directory 9 is one of the duplicates to go, and its database must go with its row.
  add_catalogue_item(lib, 9, CatalogueItem{removal_hash(1), {{"/p/1.png"}}});
  // '/p' is held by 9, 4 and 2: the lowest id, 2, stays and the other two go, giving 2. It is
  // inserted after them, so keeping the first row inserted would fail. '/P' differs in case and is
  // another path.
  EXPECT_EQ(services::remove_same_library_duplicates(lib), 2);
  auto conn = lib.pool.get();
  auto st = conn->prepare("SELECT id FROM watch_directories ORDER BY id");
  std::vector<std::int64_t> ids;
  while (st.step()) ids.push_back(st.get<std::int64_t>(0));
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 3, 6}));
  EXPECT_FALSE(db::directory_db_exists(lib.directory_dbs.directories(), 9));
}

}  // namespace
}  // namespace tessara::routes::directories::testing
