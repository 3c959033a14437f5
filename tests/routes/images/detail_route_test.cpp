// GET /api/images/{image_id} against the real server: the sorted detail object with tags, files
// and URLs, the view count, the search without a directory and the library.db fallback, the
// errors, and concurrent requests on one directory.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "db/directory_db.h"
#include "item_routes_fixture.h"
#include "support/image_fixtures.h"
#include "support/test_env.h"

namespace tessara::routes::images::testing {
namespace {

using core::Json;

// GoogleTest constructs a new fixture object for each TEST_F, so no test sees another's
// ItemServer, and they can reuse the same small directory numbers.
class DetailRouteTest : public ::testing::Test {
 protected:
  ItemServer server;

  // Tag names go into library.db and the links into the directory's own database, so the route has
  // to bring the two together. Both kinds of mismatch are seeded: tag 5 has a name and no link,
  // tag 77 a link and no name. Neither may show up in the answer.
  void add_tags(std::int64_t dir, std::int64_t image_id) {
    auto conn = server.library().pool.get();
    conn->exec(
        "INSERT INTO tags (id, name, category) VALUES (1, 'zeta', 'general'), (2, 'alpha', 'general'),"
        " (3, 'painter', 'artist'), (4, 'highres', 'meta'), (5, 'unused', 'character')");
    // The links go in as 4, 1, 3, 2, while the sorted answer is 3, 2, 1, 4 (painter, alpha, zeta,
    // highres). Neither insertion order nor id order could pass for the sort by category and name.
    for (int tag : {4, 1, 3, 2, 77})  // 77: a link to a tag library.db does not have
      server.exec_dir(dir, "INSERT INTO image_tags (image_id, tag_id) VALUES (" + std::to_string(image_id) + ", " +
                               std::to_string(tag) + ")");
  }
};

TEST_F(DetailRouteTest, AnswersTheSortedObjectAndCountsViews) {
  const std::string hash = "0123456789abcdef";
  // The second row names only its path and relies on the FileRow defaults, which the answer later
  // shows as existing and available.
  const std::int64_t id = server.add_item(3, hash, {{"/nowhere/a.png", false, "missing"}, {"/somewhere/a.png"}}, "Sunset.png");
  // The UPDATE has no WHERE clause, which is fine only while directory 3 holds this single item.
  server.exec_dir(3, "UPDATE images SET width = 640, height = 480, file_size = 1234, prompt = 'a hill', seed = '42',"
                     " is_favorite = 1, age_detection_data = '{\"faces\":[]}', created_at = '2024-05-01 10:00:00'");
  add_tags(3, id);

  // The hash in this request differs from the stored one on purpose. The detail route still
  // answers 200, whereas the file route refuses an outdated hash with 404.
  Reply first = server.get("/api/images/" + std::to_string(id) + server.locator(3, "ffffffffffffffff"));
  ASSERT_EQ(first.status, 200u) << first.body;
  // Checked on the raw text: age_detection_data opens the body, and its stored JSON is sent as a
  // string with escaped quotes, not as a nested object.
  EXPECT_TRUE(first.body.starts_with("{\"age_detection_data\":\"{\\\"faces\\\":[]}\",\"created_at\""));
  const Json o = first.json();
  // Comparing the whole key list, 29 names, makes a field that is added, dropped or renamed fail
  // here, even one whose value no line below looks at.
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected_keys = {
      "age_detection_data", "created_at", "detected_ages", "directory_id", "file_hash", "file_size", "file_status",
      "filename", "files", "height", "id", "import_source", "is_favorite", "library_id", "max_detected_age",
      "min_detected_age", "model_name", "negative_prompt", "num_faces", "original_filename", "prompt", "rating", "seed",
      "source_url", "tags", "thumbnail_url", "url", "view_count", "width"};
  EXPECT_EQ(keys, expected_keys);

  EXPECT_EQ(o["id"], id);
  EXPECT_EQ(o["directory_id"], 3);
  EXPECT_EQ(o["library_id"], server.uuid());
  EXPECT_EQ(o["width"], 640);
  EXPECT_EQ(o["file_size"], 1234);
  EXPECT_EQ(o["seed"], "42");
  // The column was set to the integer 1, and the answer has to turn it into a JSON boolean.
  EXPECT_EQ(o["is_favorite"], true);
  EXPECT_EQ(o["rating"], "pg");
  EXPECT_EQ(o["original_filename"], "Sunset.png");
  // A column without a value keeps its key and is answered as null; the key is not left out.
  EXPECT_TRUE(o["model_name"].is_null());
  // The answer carries the count from before this request. The first reply says 0 while the row
  // already holds 1, and the second says 1 while the row holds 2.
  EXPECT_EQ(o["view_count"], 0);
  // Tags by category, then name; the link to a missing tag gives nothing.
  EXPECT_EQ(o["tags"], Json::parse(R"([{"category":"artist","name":"painter"},{"category":"general","name":"alpha"},)"
                                   R"({"category":"general","name":"zeta"},{"category":"meta","name":"highres"}])"));
  // The test creates neither path on disk, yet the second is answered as existing: exists and
  // status come from the stored rows, not from a look at the disk.
  EXPECT_EQ(o["files"], Json::parse(R"([{"exists":false,"path":"/nowhere/a.png","status":"missing"},)"
                                    R"({"exists":true,"path":"/somewhere/a.png","status":"available"}])"));
  // One row is missing and one available, and the item as a whole reports the status of its first
  // row.
  EXPECT_EQ(o["file_status"], "missing");
  // The stored hash, not the caller's, goes into the URLs.
  const std::string locator = "?directory_id=3&library_id=" + server.uuid() + "&file_hash=" + hash;
  EXPECT_EQ(o["thumbnail_url"], "/api/images/" + std::to_string(id) + "/thumbnail" + locator);
  EXPECT_EQ(o["url"], "/api/images/" + std::to_string(id) + "/file" + locator);

  EXPECT_EQ(server.query_dir(3, "SELECT view_count FROM images"), 1);
  EXPECT_EQ(server.get("/api/images/" + std::to_string(id) + server.locator(3)).json()["view_count"], 1);
  EXPECT_EQ(server.query_dir(3, "SELECT view_count FROM images"), 2);
}

// A picture imported while its decoder could not be loaded was stored without a size; with the
// decoder back, the next read of it reads the header and keeps what it read.
TEST_F(DetailRouteTest, APictureStoredWithoutASizeGetsItAtTheNextRead) {
  // The row has to point to a real picture, because the missing size can only come from reading
  // this file.
  const fs::path bmp = server.temp() / "late.bmp";
  tessara::testing::write_solid(bmp, 254, 184);
  const std::int64_t id = server.add_item(3, "0123456789abcdef", {{bmp.string()}}, "late.bmp");
  // Clearing both columns puts the row in the state that a failed import would have left behind.
  server.exec_dir(3, "UPDATE images SET width = NULL, height = NULL");

  const Reply r = server.get("/api/images/" + std::to_string(id) + server.locator(3));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.json()["width"], 254);
  EXPECT_EQ(r.json()["height"], 184);
  // The answer alone could hold a size worked out for this one reply; the query shows that it was
  // also written to the row.
  EXPECT_EQ(server.query_dir_text(3, "SELECT width || 'x' || height FROM images"), "254x184");
}

// Ids are counted per directory, so id 1 exists in both directories here and id 2 only in
// directory 2. The search therefore has exactly one item to find.
TEST_F(DetailRouteTest, WithoutIdsTheDirectoryIsSearchedInThePrimaryLibrary) {
  server.add_item(1, "1111111111111111", {});
  server.add_item(2, "2222222222222222", {});
  const std::int64_t id = server.add_item(2, "3333333333333333", {});  // id 2: only directory 2 has it
  // Guards the setup: with any other id, the requests below would not be asking for an item that
  // only directory 2 has.
  ASSERT_EQ(id, 2);

  Json answers[3];
  int i = 0;
  // No library_id, the alias "primary" and the real uuid must all lead to the same library.
  for (const std::string& q : std::vector<std::string>{"", "?library_id=primary", "?library_id=" + server.uuid()}) {
    Reply r = server.get("/api/images/" + std::to_string(id) + q);
    ASSERT_EQ(r.status, 200u) << q << ": " << r.body;
    answers[i] = r.json();
    // Each request raises the count, so the three replies differ in this field alone and can be
    // compared only without it.
    answers[i].erase("view_count");
    ++i;
  }
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_EQ(answers[0], answers[2]);
  // Even when the caller gave the alias or nothing, the answer names the library by its uuid, so
  // its URLs work by themselves.
  EXPECT_EQ(answers[0]["library_id"], server.uuid());
  EXPECT_EQ(answers[0]["directory_id"], 2);
  EXPECT_EQ(answers[0]["file_hash"], "3333333333333333");
  EXPECT_EQ(answers[0]["tags"], Json::array());
  EXPECT_EQ(answers[0]["files"], Json::array());
  // With no file rows there is no status to take over, so the item reports "unknown".
  EXPECT_EQ(answers[0]["file_status"], "unknown");
}

// No directory holds id 500, so the search comes up empty and the route falls back to the images
// table in library.db.
TEST_F(DetailRouteTest, AnItemKeptOnlyInLibraryDbAnswersTheShortForm) {
  {
    // The inner block gives the connection back to the pool before the request is sent.
    auto conn = server.library().pool.get();
    conn->execute("INSERT INTO images (id, filename, file_hash, width) VALUES (500, 'old.png', 'aaaabbbbccccdddd', 10)");
  }
  Reply r = server.get("/api/images/500");
  ASSERT_EQ(r.status, 200u) << r.body;
  const Json o = r.json();
  // The full form has 29 keys; this one lacks directory_id and library_id, which leaves 27.
  EXPECT_EQ(o.size(), 27u);
  EXPECT_FALSE(o.contains("directory_id"));
  EXPECT_FALSE(o.contains("library_id"));
  EXPECT_EQ(o["tags"], Json::array());
  EXPECT_EQ(o["files"], Json::array());
  EXPECT_EQ(o["file_status"], "unknown");
  // There is no directory, library or version to name, so the URLs carry no query string at all.
  EXPECT_EQ(o["thumbnail_url"], "/api/images/500/thumbnail");
  EXPECT_EQ(o["url"], "/api/images/500/file");
  EXPECT_EQ(o["width"], 10);
  // The view is counted in the library.db row, since this item has no row in a directory database.
  EXPECT_EQ(server.library().pool.get()->query_one<std::int64_t>("SELECT view_count FROM images WHERE id = 500"), 1);
}

TEST_F(DetailRouteTest, Errors) {
  const std::int64_t id = server.add_item(2, "2222222222222222", {});
  // This item starts out healthy and is damaged further down, once the table of cases has run.
  server.add_item(6, "6666666666666666", {});
  struct Case {
    std::string target;
    unsigned status;
    std::string detail;
  };
  // The wording depends on what the caller named: with a directory_id the message repeats image
  // and directory, without one it is just "Image not found". An unknown library is reported before
  // the image is looked for.
  const std::vector<Case> cases = {
      {"/api/images/5?library_id=elsewhere&directory_id=2", 404, "Library 'elsewhere' not found or not mounted"},
      {"/api/images/5?directory_id=9", 404, "Image 5 not found in directory 9"},
      {"/api/images/" + std::to_string(id + 100) + "?directory_id=2",
       404, "Image " + std::to_string(id + 100) + " not found in directory 2"},
      {"/api/images/4242", 404, "Image not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = server.get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.detail(), c.detail);
  }
  // Opening a SQLite file that does not exist normally creates it, so a mistyped directory number
  // could leave an empty database behind.
  EXPECT_FALSE(fs::exists(server.directory_db(9)));

  // A value of the wrong storage class fails the row.
  server.exec_dir(6, "UPDATE images SET width = 'wide'");
  Reply bad = server.get("/api/images/1?directory_id=6");
  EXPECT_EQ(bad.status, 500u);
  EXPECT_TRUE(bad.detail().starts_with("Database error: ")) << bad.detail();
}

// The id "my lib/1" holds a space and a slash, which would break a query value or make it
// ambiguous. In the URL they become %20 and %2F, while the JSON field keeps the plain id.
TEST_F(DetailRouteTest, LibraryIdIsPercentEncodedInUrlsOnly) {
  const fs::path root = server.temp() / "second";
  fs::create_directories(root);
  // Must be written before open_library, because the library takes its uuid from this file; the
  // lookup two lines below depends on it.
  tessara::testing::write_file(root / "settings.json", R"({"library_uuid":"my lib/1"})");
  db::register_library(*server.state().libraries, db::open_library(root, "Second"));
  const auto lib = db::require_library(*server.state().libraries, "my lib/1");
  {
    auto pool = db::directory_db_pool(lib->directory_dbs, 1);
    // The first row of a new database gets id 1, which the request below relies on.
    pool.get()->execute("INSERT INTO images (filename, file_hash) VALUES ('x.png', 'abcdefabcdefabcd')");
  }
  Reply r = server.get("/api/images/1?directory_id=1&library_id=my%20lib%2F1");
  ASSERT_EQ(r.status, 200u) << r.body;
  const Json o = r.json();
  EXPECT_EQ(o["library_id"], "my lib/1");
  EXPECT_EQ(o["url"], "/api/images/1/file?directory_id=1&library_id=my%20lib%2F1&file_hash=abcdefabcdefabcd");
}

TEST_F(DetailRouteTest, ConcurrentRequestsOnOneDirectoryDoNotStall) {
  // A short check-out wait, so a request that waits for a second connection of the directory's
  // pool fails with "Connection pool error" instead of stalling for half a minute.
  db::OpenLibraryOptions options;
  options.directory_pool.checkout_timeout = std::chrono::milliseconds(2000);
  // The pool options are fixed when the library is opened, so the test builds its own server and
  // leaves the fixture's one alone.
  ItemServer busy(ItemRouteOptions{}, options);
  const std::int64_t id = busy.add_item(1, "0123456789abcdef", {{"/x/a.png"}});
  {
    auto conn = busy.library().pool.get();
    conn->exec("INSERT INTO tags (id, name, category) VALUES (1, 'one', 'general')");
  }
  busy.exec_dir(1, "INSERT INTO image_tags (image_id, tag_id) VALUES (" + std::to_string(id) + ", 1)");

  // Four of the directory's five connections are taken, as by requests already in flight: each
  // request must make do with the one it holds.
  auto pool = db::directory_db_pool(busy.library().directory_dbs, 1);
  // The test means something only if exactly one connection stays free. With a larger pool, a
  // request that needs two connections would pass unnoticed.
  ASSERT_EQ(pool.config().max_size, 5u);
  std::vector<db::PooledConnection> held;
  for (int i = 0; i < 4; ++i) held.push_back(pool.get());

  // Five requests share the one free connection and have to take turns. A request that kept it
  // while waiting for a second one, say for the tags, would run into the two-second limit and
  // fail.
  const int width = 5;
  std::vector<std::future<Reply>> replies;
  // std::launch::async gives each request its own thread; the default policy could put them off
  // until get() and run them one by one. The lambda's references stay valid, as the futures are
  // destroyed before the objects they refer to and wait for their threads.
  for (int i = 0; i < width; ++i)
    replies.push_back(std::async(std::launch::async,
                                 [&] { return busy.get("/api/images/" + std::to_string(id) + busy.locator(1)); }));
  for (auto& f : replies) {
    Reply r = f.get();
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["tags"].size(), 1u);
  }
  held.clear();
  // Five overlapping requests must add exactly five views; an update that was lost between reading
  // and writing would leave fewer.
  EXPECT_EQ(busy.query_dir(1, "SELECT view_count FROM images"), width);
}

}  // namespace
}  // namespace tessara::routes::images::testing
