// DELETE /api/images/{image_id} against the real server.
#include <string>

#include <gtest/gtest.h>

#include "db/directory_db.h"
#include "item_routes_fixture.h"
#include "services/media/thumbnails.h"
#include "services/media/video_preview.h"
#include "support/test_env.h"

namespace tessara::routes::images::testing {
namespace {

// Sends delete requests for single items to a running server, then checks through SQL and the file
// system what is gone and what is left. A delete can reach database rows, the media files they
// name, the directory's image counter, and the thumbnail and preview folder found by content hash.
// The tests set up the parts they need and go from refused requests through a full removal, shared
// content and a failing statement to a second library that uses the same ids.
constexpr const char* kHash = "0123456789abcdef";

// SetUp creates only the media folder. A test that checks image_count has to add the watch row
// itself. The folder member must follow server, whose temporary folder it is built from.
class DeleteRoute : public ::testing::Test {
 protected:
  ItemServer server;
  fs::path media = server.temp() / "media";

  void SetUp() override { fs::create_directories(media); }

  fs::path touch(const std::string& name) {
    tessara::testing::write_file(media / name, "bytes of " + name);
    return media / name;
  }
  // The thumbnail and a complete-looking preview folder of the hash.
  void make_derived(const std::string& hash) {
    // The contents are placeholders, since the tests look only at whether the paths exist.
    // Everything goes below the primary library's root; another library needs its own copies.
    fs::create_directories(server.thumbnails());
    tessara::testing::write_file(services::thumbnail_path(server.library().root, hash), "webp");
    fs::create_directories(services::preview_dir(server.library().root, hash));
    tessara::testing::write_file(services::preview_dir(server.library().root, hash) / ".complete", "complete\n");
  }
  bool derived_present(const std::string& hash) {
    return fs::exists(services::thumbnail_path(server.library().root, hash)) &&
           fs::exists(services::preview_dir(server.library().root, hash));
  }
  // Not the negation of derived_present: with just one of the two left, both helpers return false.
  // A test that expects full removal therefore has to use this one.
  bool derived_absent(const std::string& hash) {
    return !fs::exists(services::thumbnail_path(server.library().root, hash)) &&
           !fs::exists(services::preview_dir(server.library().root, hash));
  }
  // The query is passed as it stands, with its leading "?", so that tests can leave out or
  // misspell parameters.
  Reply del(std::int64_t id, const std::string& query) {
    return server.send("DELETE", "/api/images/" + std::to_string(id) + query);
  }
  std::int64_t rows(std::int64_t dir, const std::string& table) {
    return server.query_dir(dir, "SELECT COUNT(*) FROM " + table);
  }
};

TEST_F(DeleteRoute, RefusalsComeInOrderAndTouchNothing) {
  const auto file = touch("a.png");
  const auto id = server.add_item(1, kHash, {FileRow{file.string()}});
  struct Case {
    std::string query;
    unsigned status;
    std::string detail;
  };
  // Each query gets a little further than the one before. The empty one lacks both ids but is told
  // about directory_id, which shows that this is checked first; a known library is needed before
  // the directory is looked up.
  const Case cases[] = {
      {"", 400, "directory_id is required"},
      {"?directory_id=1", 400, "library_id is required"},
      {"?directory_id=1&library_id=nowhere", 404, "Library 'nowhere' not found or not mounted"},
      {"?directory_id=7&library_id=primary&delete_file=true", 404, "Directory not found"},
  };
  for (const auto& c : cases) {
    auto r = del(id, c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.detail(), c.detail) << c.query;
  }
  // "yes" is not accepted as a boolean, so the request already fails while its query string is
  // being read.
  auto yes = del(id, "?directory_id=1&library_id=primary&delete_file=yes");
  EXPECT_EQ(yes.status, 400u);
  EXPECT_TRUE(yes.body.starts_with("Failed to deserialize query string")) << yes.body;

  // Only one item was added, so the next id is free.
  auto unknown = del(id + 1, "?directory_id=1&library_id=primary&delete_file=true");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.detail(), "Image not found");

  // The lookup of directory 7 must not create its database file.
  EXPECT_FALSE(fs::exists(server.directory_db(7)));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(rows(1, "images"), 1);
}

TEST_F(DeleteRoute, RemovesRowsFilesAndCountsDown) {
  server.add_watch_row(1, media);
  // The counter starts at 1 although two items are deleted below, so the final 0 also shows that
  // it does not drop below zero.
  server.library().pool.get()->exec("UPDATE watch_directories SET image_count = 1");
  const auto kept = touch("kept.png");
  const auto a = touch("a.png");
  const auto b = touch("b.png");
  // A folder with an image's name, recorded as a file of the item: delete_file must leave it
  // standing.
  fs::create_directories(media / "folder.png");
  const auto keep_id = server.add_item(1, "1111111111111111", {FileRow{kept.string()}});
  // The row of b.png is marked as missing while the file is on disk. It has to be deleted all the
  // same, so the mark in the row does not decide.
  const auto id = server.add_item(1, kHash,
                                  {FileRow{a.string()}, FileRow{b.string(), false, "missing"},
                                   FileRow{(media / "folder.png").string()}});
  // Gives the item a dependent row, to show that tags go along with it.
  server.exec_dir(1, "INSERT INTO image_tags (image_id, tag_id) VALUES (" + std::to_string(id) + ", 3)");

  EXPECT_EQ(del(keep_id, server.locator(1)).body, R"({"deleted":true})");
  EXPECT_TRUE(fs::exists(kept));  // rows only without delete_file

  auto r = del(id, server.locator(1) + "&delete_file=true");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"deleted":true})");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::is_directory(media / "folder.png"));
  EXPECT_EQ(rows(1, "images"), 0);
  EXPECT_EQ(rows(1, "image_files"), 0);
  EXPECT_EQ(rows(1, "image_tags"), 0);
  EXPECT_EQ(server.query_library("SELECT image_count FROM watch_directories WHERE id = 1"), 0);

  auto again = del(id, server.locator(1));
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.detail(), "Image not found");
}

// The two items are in different directories, hence in different databases, but share one hash and
// so one thumbnail and one preview folder. Deleting those with the first item would take them from
// the second.
TEST_F(DeleteRoute, SharedContentKeepsThumbnailAndPreviewsUntilTheLastImageGoes) {
  make_derived(kHash);
  // Items without file rows are enough, as only the hash matters here.
  const auto first = server.add_item(1, kHash, {});
  const auto second = server.add_item(2, kHash, {});
  EXPECT_EQ(del(first, "?directory_id=1&library_id=primary").status, 200u);
  EXPECT_TRUE(derived_present(kHash));
  EXPECT_EQ(del(second, "?directory_id=2&library_id=primary").status, 200u);
  EXPECT_TRUE(derived_absent(kHash));
}

TEST_F(DeleteRoute, AFailingStatementLeavesRowsAndFilesInPlace) {
  make_derived(kHash);
  const auto file = touch("a.png");
  const auto id = server.add_item(1, kHash, {FileRow{file.string()}});
  server.exec_dir(1, "INSERT INTO image_tags (image_id, tag_id) VALUES (" + std::to_string(id) + ", 3)");
  // Lets the delete fail at the images table with a known message. Rows in image_files and
  // image_tags have to survive as well, so the statements must take effect together or not at all.
  server.exec_dir(1, "CREATE TRIGGER keep_images BEFORE DELETE ON images BEGIN SELECT RAISE(ABORT, 'kept'); END");

  auto r = del(id, server.locator(1) + "&delete_file=true");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.detail(), "Database error: kept");
  // The file stays despite delete_file=true. A removed file cannot be rolled back like a row, so
  // nothing on disk may go when the database refuses.
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(rows(1, "images"), 1);
  EXPECT_EQ(rows(1, "image_files"), 1);
  EXPECT_EQ(rows(1, "image_tags"), 1);
  EXPECT_TRUE(derived_present(kHash));
}

TEST_F(DeleteRoute, AnItemOfAMountedLibraryGoesFromThatLibraryOnly) {
  const fs::path root = server.temp() / "mounted";
  fs::create_directories(root);
  // Registers a second library with its own root, and the returned uuid is what requests use to
  // name it.
  const std::string uuid = db::register_library(*server.state().libraries, db::open_library(root, "Mounted"));
  const auto mounted = db::library_context(*server.state().libraries, uuid).value();

  // Directory 1 in both libraries, each holding an item with the same id and content.
  const auto primary_file = touch("p.png");
  const auto mounted_file = touch("m.png");
  server.add_watch_row(1, media);
  server.library().pool.get()->exec("UPDATE watch_directories SET image_count = 1");
  mounted->pool.get()->execute("INSERT INTO watch_directories (id, path, image_count) VALUES (1, ?1, 1)",
                               (root / "watched").string());
  make_derived(kHash);
  fs::create_directories(services::thumbnails_dir(mounted->root));
  tessara::testing::write_file(services::thumbnail_path(mounted->root, kHash), "webp");
  fs::create_directories(services::preview_dir(mounted->root, kHash));
  // The id given by the primary library is reused for the mounted row below, so that only
  // library_id tells the two items apart.
  const auto id = server.add_item(1, kHash, {FileRow{primary_file.string()}});
  {
    // The block releases the connection and pool before the request is sent.
    auto pool = db::directory_db_pool(mounted->directory_dbs, 1);
    auto conn = pool.get();
    conn->execute("INSERT INTO images (id, filename, original_filename, file_hash) VALUES (?1, 'm.png', 'm.png', ?2)",
                  id, std::string(kHash));
    conn->execute("INSERT INTO image_files (image_id, original_path, file_exists) VALUES (?1, ?2, 1)", id,
                  mounted_file.string());
    conn->execute("INSERT INTO image_tags (image_id, tag_id) VALUES (?1, 3)", id);
  }
  // Reads the mounted library's database, which the fixture's rows() does not reach because it
  // asks the primary one.
  auto mounted_rows = [&](const std::string& table) {
    auto pool = db::directory_db_pool(mounted->directory_dbs, 1);
    return pool.get()->query_one<std::int64_t>("SELECT COUNT(*) FROM " + table);
  };

  auto r = del(id, "?directory_id=1&library_id=" + uuid + "&delete_file=true");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"deleted":true})");
  for (const char* table : {"images", "image_files", "image_tags"}) EXPECT_EQ(mounted_rows(table), 0) << table;
  EXPECT_FALSE(fs::exists(mounted_file));
  // Both counters started at 1: this one falls to 0, while the primary one is checked to be still
  // 1 below.
  EXPECT_EQ(mounted->pool.get()->query_one<std::int64_t>("SELECT image_count FROM watch_directories WHERE id = 1"), 0);
  EXPECT_FALSE(fs::exists(services::thumbnail_path(mounted->root, kHash)));
  EXPECT_FALSE(fs::exists(services::preview_dir(mounted->root, kHash)));

  // The primary library's item of the same id, its file, counter and derived files stay.
  EXPECT_EQ(rows(1, "images"), 1);
  EXPECT_EQ(rows(1, "image_files"), 1);
  EXPECT_TRUE(fs::exists(primary_file));
  EXPECT_EQ(server.query_library("SELECT image_count FROM watch_directories WHERE id = 1"), 1);
  EXPECT_TRUE(derived_present(kHash));

  // The primary library still has an item with this id in its directory 1, so a 404 shows that the
  // lookup does not fall back to it.
  auto again = del(id, "?directory_id=1&library_id=" + uuid);
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.detail(), "Image not found");
  // A directory only the primary library has is not found in the mounted one, and not created there.
  server.add_item(2, kHash, {});
  auto elsewhere = del(id, "?directory_id=2&library_id=" + uuid);
  EXPECT_EQ(elsewhere.status, 404u);
  EXPECT_EQ(elsewhere.detail(), "Directory not found");
  EXPECT_FALSE(fs::exists(db::directory_db_path(mounted->directory_dbs.directories(), 2)));
}

}  // namespace
}  // namespace tessara::routes::images::testing
