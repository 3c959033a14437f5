// DELETE /api/images/{image_id} against the real server.
#include <string>

#include <gtest/gtest.h>

#include "item_routes_fixture.h"
#include "services/media/thumbnails.h"
#include "services/media/video_preview.h"
#include "support/test_env.h"

namespace tessara::routes::images::testing {
namespace {

constexpr const char* kHash = "0123456789abcdef";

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
    fs::create_directories(server.thumbnails());
    tessara::testing::write_file(services::thumbnail_path(server.library().root, hash), "webp");
    fs::create_directories(services::preview_dir(server.library().root, hash));
    tessara::testing::write_file(services::preview_dir(server.library().root, hash) / ".complete", "complete\n");
  }
  bool derived_present(const std::string& hash) {
    return fs::exists(services::thumbnail_path(server.library().root, hash)) &&
           fs::exists(services::preview_dir(server.library().root, hash));
  }
  bool derived_absent(const std::string& hash) {
    return !fs::exists(services::thumbnail_path(server.library().root, hash)) &&
           !fs::exists(services::preview_dir(server.library().root, hash));
  }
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
  auto yes = del(id, "?directory_id=1&library_id=primary&delete_file=yes");
  EXPECT_EQ(yes.status, 400u);
  EXPECT_TRUE(yes.body.starts_with("Failed to deserialize query string")) << yes.body;

  auto unknown = del(id + 1, "?directory_id=1&library_id=primary&delete_file=true");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.detail(), "Image not found");

  EXPECT_FALSE(fs::exists(server.directory_db(7)));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(rows(1, "images"), 1);
}

TEST_F(DeleteRoute, RemovesRowsFilesAndCountsDown) {
  server.add_watch_row(1, media);
  server.library().pool.get()->exec("UPDATE watch_directories SET image_count = 1");
  const auto kept = touch("kept.png");
  const auto a = touch("a.png");
  const auto b = touch("b.png");
  fs::create_directories(media / "folder.png");
  const auto keep_id = server.add_item(1, "1111111111111111", {FileRow{kept.string()}});
  const auto id = server.add_item(1, kHash,
                                  {FileRow{a.string()}, FileRow{b.string(), false, "missing"},
                                   FileRow{(media / "folder.png").string()}});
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

TEST_F(DeleteRoute, SharedContentKeepsThumbnailAndPreviewsUntilTheLastImageGoes) {
  make_derived(kHash);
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
  server.exec_dir(1, "CREATE TRIGGER keep_images BEFORE DELETE ON images BEGIN SELECT RAISE(ABORT, 'kept'); END");

  auto r = del(id, server.locator(1) + "&delete_file=true");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.detail(), "Database error: kept");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(rows(1, "images"), 1);
  EXPECT_EQ(rows(1, "image_files"), 1);
  EXPECT_EQ(rows(1, "image_tags"), 1);
  EXPECT_TRUE(derived_present(kHash));
}

}  // namespace
}  // namespace tessara::routes::images::testing
