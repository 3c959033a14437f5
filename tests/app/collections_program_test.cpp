// Collections and tags in the real program: a library.db of the previous schema holding collections,
// members and covers is upgraded at start with every row kept, and members of real imported files
// resolve to URLs that the image routes serve.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/json.h"
#include "db/schema.h"
#include "db/sqlite.h"
#include "support/image_fixtures.h"
#include "support/program_fixture.h"
#include "support/sidecar_fixture.h"
#include "support/test_env.h"

namespace tessara::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using tessara::testing::eventually;
using tessara::testing::Program;
using tessara::testing::program_path;
using tessara::testing::TempDir;

// The content type is set only when there is a body, so the plain GETs below go out without one.
tessara::testing::PlainReply collections_http(std::uint16_t port, const std::string& method,
                                              const std::string& target, const std::string& body = "") {
  return tessara::testing::plain_http(port, method, target, body.empty() ? "" : "application/json", body);
}

// Each call opens its own read-only connection beside the running program, so repeated polls see
// what it has committed since. The busy timeout lets a read wait up to 10 seconds for a lock
// instead of failing at once.
std::int64_t query_int(const fs::path& file, const std::string& sql) {
  auto c = db::Connection::open(file, db::OpenMode::ReadOnly);
  c.exec("PRAGMA busy_timeout = 10000");
  return c.query_one<std::int64_t>(sql);
}

TEST(CollectionsProgram, UpgradedLibraryKeepsCollectionsAndServesMembersOfRealFiles) {
  ASSERT_TRUE(fs::exists(program_path())) << "program not built: " << program_path();
  TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path media = tmp / "media";
  fs::create_directories(data);
  fs::create_directories(media);
  tessara::testing::write_solid(media / "a.png", 40, 30);
  tessara::testing::write_solid(media / "b.png", 20, 20, {10, 200, 10, 255});
  {
    // library.db as the previous version left it: a cover pointing into the legacy images table.
    auto c = db::Connection::open(data / "library.db");
    // SQLite leaves foreign keys unenforced unless a connection asks for them.
    c.exec("PRAGMA foreign_keys = ON");
    c.exec(db::library_schema_sql());
    // Stopping after the first 21 migrations leaves v22 pending, so the program has to apply it at
    // start.
    db::run_migrations(c, db::library_migrations().first(21));
    // The image row goes in first because both the cover and the member refer to id 5. The fixed
    // ids 3 and 5 are what the later requests and checks name, and item_count 1 matches the single
    // member row.
    c.exec("INSERT INTO images (id, filename, file_hash) VALUES (5, 'old.png', 'old');"
           "INSERT INTO collections (id, name, cover_image_id, item_count, created_at, media_type) "
           "VALUES (3, 'kept', 5, 1, '2024-01-01 00:00:00', 'image');"
           "INSERT INTO collection_items (collection_id, image_id, sort_order) VALUES (3, 5, 1);");
  }

  Program p(data, tessara::testing::free_port());
  ASSERT_TRUE(p.ready()) << p.output();
  EXPECT_EQ(p.count("[Migration] v22 applied successfully"), 1u) << p.output();
  // Read before any request touches the collection, so the 1 is the row that came through the
  // upgrade.
  EXPECT_EQ(query_int(data / "library.db", "SELECT COUNT(*) FROM collection_items WHERE collection_id = 3"), 1);

  auto r = collections_http(p.port(), "POST", "/api/directories", Json{{"path", media.string()}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const auto dir = Json::parse(r.body)["id"].get<std::int64_t>();
  const fs::path dir_db = data / "directories" / (std::to_string(dir) + ".db");
  // The existence check runs first, since a read-only open cannot create a database that is not
  // there yet. The 2 stands for a.png and b.png.
  ASSERT_TRUE(eventually(
      [&] { return fs::exists(dir_db) && query_int(dir_db, "SELECT COUNT(*) FROM images") == 2; },
      std::chrono::seconds(120)))
      << p.output();
  // The id comes from the directory's own database, which is why the member added below also names
  // its directory and library.
  const auto image = query_int(dir_db, "SELECT image_id FROM image_files WHERE original_path LIKE '%/b.png'");

  // A directory item's id is a cover now, and the old collection is still there.
  r = collections_http(p.port(), "PATCH", "/api/collections/3", Json{{"cover_image_id", image}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  r = collections_http(p.port(), "POST", "/api/collections/3/items",
           Json{{"items", Json::array({Json{{"image_id", image}, {"directory_id", dir}, {"library_id", "primary"}}})}}.dump());
  EXPECT_EQ(r.body, R"({"added":1,"success":true})");

  // The typed list's cover and the detail's URLs reach the image routes.
  r = collections_http(p.port(), "GET", "/api/collections?media_type=image");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json list = Json::parse(r.body)["collections"];
  ASSERT_EQ(list.size(), 1u) << r.body;
  // The collection holds two members by now, the legacy row and b.png; this typed list is expected
  // to count 1, while the detail below counts 2.
  EXPECT_EQ(list[0]["item_count"], 1);
  const std::string cover = list[0]["cover_thumbnail_url"].get<std::string>();
  EXPECT_EQ(collections_http(p.port(), "GET", cover).status, 200) << cover;

  r = collections_http(p.port(), "GET", "/api/collections/3");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json detail = Json::parse(r.body);
  EXPECT_EQ(detail["item_count"], 2);
  ASSERT_EQ(detail["images"].size(), 2u) << r.body;
  // The legacy member comes first and carries only its id and the marker; comparing the whole dump
  // makes any extra key, such as a URL, fail the test.
  EXPECT_EQ(detail["images"][0].dump(), R"({"collection_legacy_member":true,"id":5})");
  const Json item = detail["images"][1];
  EXPECT_EQ(item["original_filename"], "b.png");
  // Width 20 tells b.png from a.png, which is 40 wide.
  EXPECT_EQ(item["width"], 20);
  EXPECT_EQ(collections_http(p.port(), "GET", item["thumbnail_url"].get<std::string>()).status, 200);
  EXPECT_EQ(collections_http(p.port(), "GET", item["url"].get<std::string>()).status, 200);

  r = collections_http(p.port(), "GET", "/api/tags/stats/overview");
  // No step here creates a tag, so the totals are zero and the groups are empty containers, not
  // null.
  EXPECT_EQ(r.body, R"({"by_category":{},"top_tags":[],"total":0})");
}

}  // namespace
}  // namespace tessara::app
