// Rating and favourite routes against the real server.
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "item_routes_fixture.h"

namespace tessara::routes::images::testing {
namespace {

// Sends rating and favourite requests to a running server and then checks both the reply and what
// was stored. The helpers read the mark straight from the directory database and the favourite
// count from the library's `watch_directories` row, so a reply that claims success without a write
// is caught. GoogleTest builds a new fixture for each test, so ids and counts start afresh. A test
// that reads the count has to add the watch row first, because adding an item alone does not
// supply one.
class MarksRoutes : public ::testing::Test {
 protected:
  ItemServer server;

  std::string rating_of(std::int64_t dir, std::int64_t id) {
    auto pool = db::directory_db_pool(server.library().directory_dbs, dir);
    return pool.get()->query_one<std::string>("SELECT rating FROM images WHERE id = ?1", id);
  }
  std::int64_t favorite_of(std::int64_t dir, std::int64_t id) {
    return server.query_dir(dir, "SELECT is_favorite FROM images WHERE id = " + std::to_string(id));
  }
  std::int64_t counter(std::int64_t dir) {
    return server.query_library("SELECT favorited_count FROM watch_directories WHERE id = " + std::to_string(dir));
  }
  // The ids travel in the JSON body here, while the toggle route (POST on the same path) takes
  // them from the query.
  Reply patch_favorite(std::int64_t id, std::int64_t dir, bool value) {
    return server.send_json("PATCH", "/api/images/" + std::to_string(id) + "/favorite",
                            {{"is_favorite", value}, {"directory_id", dir}, {"library_id", "primary"}});
  }
};

TEST_F(MarksRoutes, RatingIsValidatedFirstAndResolvesLibraries) {
  const auto id = server.add_item(1, "aaaaaaaaaaaaaaaa", {});
  // The text ends in `rating=` so that a value can be appended directly, with further parameters
  // after it: base + "r" + "&library_id=primary".
  const std::string base = "/api/images/" + std::to_string(id) + "/rating?directory_id=1&rating=";
  // Checked before the library is even looked up.
  auto bad = server.send("PATCH", base + "PG&library_id=nowhere");
  // Rating and library are both wrong in this request, so a 400 rather than a 404 shows which
  // check ran first.
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.detail(), "Invalid rating: PG");
  // `%20` is decoded to a space and kept: the message shows two spaces, so the value is not
  // trimmed before it is compared.
  EXPECT_EQ(server.send("PATCH", base + "%20pg").detail(), "Invalid rating:  pg");

  struct Case {
    std::string library;
    std::string rating;
  };
  // No library, its alias and its uuid must all lead to the same database. Each round stores a
  // different rating, so a value left by the round before cannot satisfy the check.
  for (const Case& c : {Case{"", "pg13"}, Case{"&library_id=primary", "r"}, Case{"&library_id=" + server.uuid(), "xxx"}}) {
    auto r = server.send("PATCH", base + c.rating + c.library);
    EXPECT_EQ(r.status, 200u) << c.library;
    EXPECT_EQ(r.body, R"({"rating":")" + c.rating + R"("})");
    EXPECT_EQ(rating_of(1, id), c.rating);
  }
  // With a valid rating the request gets as far as the library lookup, which now decides the
  // answer.
  auto unknown = server.send("PATCH", base + "x&library_id=nowhere");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.detail(), "Library 'nowhere' not found or not mounted");
}

TEST_F(MarksRoutes, RatingWithDirectoryTouchesOnlyThatDirectory) {
  const auto id = server.add_item(1, "aaaaaaaaaaaaaaaa", {});
  server.add_item(2, "bbbbbbbbbbbbbbbb", {});  // a database without this id's row
  // Only the row goes; the database stays. That is what separates "Image not found" for directory
  // 2 from "Directory not found" for directory 9.
  server.exec_dir(2, "DELETE FROM images");
  const std::string path = "/api/images/" + std::to_string(id) + "/rating?rating=x&directory_id=";

  auto no_db = server.send("PATCH", path + "9");
  EXPECT_EQ(no_db.status, 404u);
  EXPECT_EQ(no_db.detail(), "Directory not found");
  // Opening a SQLite file can create it, so a request for an unknown directory must be turned away
  // before that happens.
  EXPECT_FALSE(fs::exists(server.directory_db(9)));

  auto no_row = server.send("PATCH", path + "2");
  EXPECT_EQ(no_row.status, 404u);
  EXPECT_EQ(no_row.detail(), "Image not found");
  // The id does exist in directory 1, but neither failed request may fall back to it; the row
  // still has the rating it was added with.
  EXPECT_EQ(rating_of(1, id), "pg");
}

TEST_F(MarksRoutes, RatingWithoutDirectorySearchesAndRefusesAmbiguousIds) {
  const auto id = server.add_item(1, "aaaaaaaaaaaaaaaa", {});
  const std::string path = "/api/images/" + std::to_string(id) + "/rating?rating=r";
  EXPECT_EQ(server.send("PATCH", path).status, 200u);
  EXPECT_EQ(rating_of(1, id), "r");

  // Ids are counted per directory database, so the first item of directory 2 gets the same id as
  // that of directory 1. The ambiguity below depends on this, hence the ASSERT.
  ASSERT_EQ(server.add_item(2, "bbbbbbbbbbbbbbbb", {}), id);
  auto ambiguous = server.send("PATCH", path);
  EXPECT_EQ(ambiguous.status, 400u);
  EXPECT_EQ(ambiguous.detail(), "Image " + std::to_string(id) + " exists in several directories; directory_id is required");

  // Only library.db holds id 77.
  server.library().pool.get()->execute("INSERT INTO images (id, filename, file_hash) VALUES (77, 'old.png', 'cccc')");
  // When no directory database has the id, the search goes on to the library's own `images` table,
  // and the update lands there.
  EXPECT_EQ(server.send("PATCH", "/api/images/77/rating?rating=x").status, 200u);
  EXPECT_EQ(server.library().pool.get()->query_one<std::string>("SELECT rating FROM images WHERE id = 77"), "x");
  auto missing = server.send("PATCH", "/api/images/78/rating?rating=x");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.detail(), "Image not found");
}

TEST_F(MarksRoutes, PatchFavoriteMovesTheCounterOnlyOnChange) {
  server.add_watch_row(1, server.temp() / "one", 0);
  const auto id = server.add_item(1, "aaaaaaaaaaaaaaaa", {});

  auto on = patch_favorite(id, 1, true);
  EXPECT_EQ(on.status, 200u);
  EXPECT_EQ(on.body, R"({"image_id":)" + std::to_string(id) + R"(,"is_favorite":true})");
  EXPECT_EQ(favorite_of(1, id), 1);
  EXPECT_EQ(counter(1), 1);
  EXPECT_EQ(patch_favorite(id, 1, true).status, 200u);  // stored value: nothing written
  EXPECT_EQ(counter(1), 1);

  // The item is still marked while the count is forced to 0, so a plain decrement would give -1.
  server.library().pool.get()->exec("UPDATE watch_directories SET favorited_count = 0");
  EXPECT_EQ(patch_favorite(id, 1, false).body, R"({"image_id":)" + std::to_string(id) + R"(,"is_favorite":false})");
  EXPECT_EQ(counter(1), 0);  // never below 0

  // A directory database without a watch_directories row: the mark is still set.
  const auto other = server.add_item(5, "bbbbbbbbbbbbbbbb", {});
  EXPECT_EQ(patch_favorite(other, 5, true).status, 200u);
  EXPECT_EQ(favorite_of(5, other), 1);

  // Directory 9 has no database. The wording differs from the toggle route, which answers
  // "Directory not found" in the same case.
  auto no_db = patch_favorite(id, 9, true);
  EXPECT_EQ(no_db.status, 404u);
  EXPECT_EQ(no_db.detail(), "Directory database not found");
  auto no_row = patch_favorite(999, 1, true);
  EXPECT_EQ(no_row.status, 404u);
  EXPECT_EQ(no_row.detail(), "Image not found");
}

TEST_F(MarksRoutes, ConcurrentPatchesMoveTheCounterOnce) {
  server.add_watch_row(1, server.temp() / "one", 0);
  const auto id = server.add_item(1, "aaaaaaaaaaaaaaaa", {});
  std::vector<std::future<Reply>> calls;
  // `std::launch::async` gives each call its own thread; with the default policy the calls could
  // be deferred and run one after another inside `get()`.
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return patch_favorite(id, 1, true); }));
  // Waiting for all eight replies comes before the count is read. The calls that find the mark
  // already set succeed as well.
  for (auto& c : calls) EXPECT_EQ(c.get().status, 200u);
  // If reading the old mark and writing the new one were not one step, several calls could see 0
  // and the count could reach up to 8.
  EXPECT_EQ(counter(1), 1);
}

TEST_F(MarksRoutes, ToggleChecksItsQueryAndMovesTheCounterBothWays) {
  // Starting at 3 leaves room to see both moves, 3 to 4 and back to 3, without meeting the floor
  // at 0.
  server.add_watch_row(1, server.temp() / "one", 3);
  const auto id = server.add_item(1, "aaaaaaaaaaaaaaaa", {});
  const std::string path = "/api/images/" + std::to_string(id) + "/favorite";

  // The requests go one check further each time: directory id, library id, the directory's
  // database, then the image row.
  EXPECT_EQ(server.send("POST", path).detail(), "directory_id is required");
  EXPECT_EQ(server.send("POST", path + "?directory_id=1").detail(), "library_id is required");
  auto no_db = server.send("POST", path + "?directory_id=9&library_id=primary");
  EXPECT_EQ(no_db.status, 404u);
  EXPECT_EQ(no_db.detail(), "Directory not found");
  EXPECT_EQ(server.send("POST", "/api/images/999/favorite?directory_id=1&library_id=primary").detail(),
            "Image not found");

  auto first = server.send("POST", path + server.locator(1));
  EXPECT_EQ(first.body, R"({"is_favorite":true})");
  EXPECT_EQ(counter(1), 4);
  auto second = server.send("POST", path + server.locator(1));
  EXPECT_EQ(second.body, R"({"is_favorite":false})");
  EXPECT_EQ(counter(1), 3);
  EXPECT_EQ(favorite_of(1, id), 0);
}

TEST_F(MarksRoutes, BulkUnfavorite) {
  server.add_watch_row(1, server.temp() / "one", 5);
  const auto a = server.add_item(1, "aaaaaaaaaaaaaaaa", {});
  const auto b = server.add_item(1, "bbbbbbbbbbbbbbbb", {});
  const auto c = server.add_item(1, "cccccccccccccccc", {});
  // The marks are set by SQL, past the routes, so the count stays at 5 although three rows are now
  // favourites.
  server.exec_dir(1, "UPDATE images SET is_favorite = 1");
  auto item = [](std::int64_t id, std::int64_t dir) { return core::Json{{"image_id", id}, {"directory_id", dir}}; };

  core::Json too_many = core::Json::array();
  // 401 items is one more than the limit.
  for (int i = 0; i < 401; ++i) too_many.push_back(item(a, 1));
  auto refused = server.send_json("POST", "/api/images/curation/unfavorite", {{"items", too_many}});
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.detail(), "At most 400 items may be updated");
  // The size is checked before any item is applied, so even the first one keeps its mark.
  EXPECT_EQ(favorite_of(1, a), 1);

  EXPECT_EQ(server.send_json("POST", "/api/images/curation/unfavorite", {{"items", core::Json::array()}}).body,
            R"({"updated":0})");

  // The second item fails: the first keeps its change, the third is not touched.
  auto stopped = server.send_json("POST", "/api/images/curation/unfavorite",
                                  {{"items", {item(a, 1), item(a, 9), item(b, 1)}}});
  EXPECT_EQ(stopped.status, 404u);
  EXPECT_EQ(stopped.detail(), "Directory database not found");
  EXPECT_EQ(favorite_of(1, a), 0);
  EXPECT_EQ(favorite_of(1, b), 1);
  // Only item a was changed before the stop: 5 - 1 = 4. The batch is not rolled back as a whole.
  EXPECT_EQ(counter(1), 4);

  // Duplicates and items that were no favourites count each time.
  core::Json full = core::Json::array();
  full.push_back(item(b, 1));
  // One entry for b and 399 for c make exactly 400, the largest batch that is accepted.
  for (int i = 0; i < 399; ++i) full.push_back(item(c, 1));
  EXPECT_EQ(server.send_json("POST", "/api/images/curation/unfavorite", {{"items", full}}).body, R"({"updated":400})");
  // `updated` counts entries, but the count follows real changes: b and the first c take it from 4
  // to 2, and the other 398 entries for c change nothing.
  EXPECT_EQ(counter(1), 2);
}

}  // namespace
}  // namespace tessara::routes::images::testing
