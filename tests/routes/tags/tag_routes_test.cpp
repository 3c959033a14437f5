/*
 * Checks the tag list, autocomplete, lookup, overview and category routes over a small seeded
 * library. The fixture stores tag counts that differ on purpose from the number of tagged images,
 * so a test can tell a stored count from one worked out for the caller. What a caller may see
 * depends on two pieces of shared server state, the caller's address and the family lock, and they
 * stay set until changed. A test therefore sets both before its requests, or relies on the
 * fixture's start, where the caller sees everything.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "routes/collections/collection_fixture.h"
#include "routes/tags/routes.h"

namespace tessara::routes::tags::testing {
namespace {

using collections::testing::DirectoryServer;
using collections::testing::ExtraRoutes;
using collections::testing::fill_directory_db;
using collections::testing::kLanCaller;
using collections::testing::kPublicCaller;
using collections::testing::Reply;
using collections::testing::watch_row;
using Strings = std::vector<std::string>;

// Tags of the primary library, with their stored counts:
//   1 cat_ears 5, 2 black_cat 50, 3 blue_eyes 7, 4 blue-eyes 1 (artist), 5 unused 0 (meta),
//   6 ñandú_é 2, 7 rated_x 3, 8 stats 4 (meta)
// Directory 1 (LAN, family-safe): image 1 pg {cat_ears, blue_eyes}, image 2 x {cat_ears, rated_x}.
// Directory 2 (public only): image 1 pg13 {cat_ears, black_cat}.
// Directory 3 (LAN, public, family-safe): a file that is not a database.
struct Tags {
  // Held through a pointer, so the const helpers below can still send requests with it.
  std::unique_ptr<DirectoryServer> s = std::make_unique<DirectoryServer>(ExtraRoutes{
      "/api/tags", [](server::RouteGroup& g, std::shared_ptr<core::AppState> state) {
        register_tag_routes(g, std::move(state));
      }});

  Tags() {
    // Creation dates follow neither the ids nor the counts, so a sort by newest, by name or by
    // count each gives a different order.
    s->exec(s->primary(),
            "INSERT INTO tags (id, name, category, post_count, created_at) VALUES "
            "(1, 'cat_ears', 'general', 5, '2024-01-05'), (2, 'black_cat', 'character', 50, '2024-01-02'), "
            "(3, 'blue_eyes', 'general', 7, '2024-01-08'), (4, 'blue-eyes', 'artist', 1, '2024-01-01'), "
            "(5, 'unused', 'meta', 0, '2024-01-03'), (6, 'ñandú_é', 'general', 2, '2024-01-04'), "
            "(7, 'rated_x', 'general', 3, '2024-01-06'), (8, 'stats', 'meta', 4, '2024-01-07')");
    fill_directory_db(s->primary(), 1,
                      "INSERT INTO images (id, filename, file_hash, rating) VALUES (1, 'a', 'a', 'pg'), (2, 'b', 'b', 'x');"
                      "INSERT INTO image_tags (image_id, tag_id) VALUES (1, 1), (1, 3), (2, 1), (2, 7);");
    fill_directory_db(s->primary(), 2,
                      "INSERT INTO images (id, filename, file_hash, rating) VALUES (1, 'a', 'a', 'pg13');"
                      "INSERT INTO image_tags (image_id, tag_id) VALUES (1, 1), (1, 2);");
    // 8192 bytes of 'z' have no SQLite header, so the file exists with a plausible size but cannot
    // be read as a database.
    std::ofstream(db::directory_db_path(s->primary().directory_dbs.directories(), 3)) << std::string(8192, 'z');
    // The last three numbers are the LAN, public and family-safe flags, in that order.
    watch_row(*s, s->primary(), 1, 1, 0, 1);
    watch_row(*s, s->primary(), 2, 0, 1, 0);
    watch_row(*s, s->primary(), 3, 1, 1, 1);
  }

  // "name:count" of each listed tag, in order.
  Strings listed(const std::string& query) const {
    Reply r = s->get("/api/tags" + query);
    EXPECT_EQ(r.status, 200u) << query << r.body;
    Strings out;
    // The parsed answer needs a name of its own: looping straight over r.json()["tags"] would walk
    // a part of a temporary that is already destroyed.
    const core::Json j = r.json();
    for (const auto& t : j["tags"])
      out.push_back(t["name"].get<std::string>() + ":" + std::to_string(t["post_count"].get<int>()));
    return out;
  }
  // Autocomplete answers a bare array, where the list wraps its tags in an object with paging
  // fields.
  Strings suggested(const std::string& query) const {
    Reply r = s->get("/api/tags/autocomplete" + query);
    EXPECT_EQ(r.status, 200u) << query << r.body;
    Strings out;
    const core::Json j = r.json();
    for (const auto& t : j) out.push_back(t["name"].get<std::string>() + ":" + std::to_string(t["post_count"].get<int>()));
    return out;
  }
};

// Runs the same two requests for three callers, with and without the family lock, to show how
// visibility changes the counts and which tags appear.
TEST(TagListRoute, CountsFollowTheCallersVisibility) {
  Tags t;
  struct Case {
    const char* caller;
    bool lock;
    Strings tags;         // by stored count, live counts shown
    Strings suggestions;  // for "ca": prefix matches first, stored counts
  };
  // For the LAN caller cat_ears counts 2, images 1 and 2 of directory 1; the lock drops image 2,
  // rated x, and leaves 1. blue_eyes still comes first with 1, because the order uses the stored
  // counts, 7 against 5. Only this machine without the lock gets stored counts in the list.
  const std::vector<Case> cases = {
      {"127.0.0.1", false,
       {"black_cat:50", "blue_eyes:7", "cat_ears:5", "stats:4", "rated_x:3", "ñandú_é:2", "blue-eyes:1", "unused:0"},
       {"cat_ears:5", "black_cat:50"}},
      {"127.0.0.1", true, {"blue_eyes:1", "cat_ears:1"}, {"cat_ears:5"}},
      {kLanCaller, false, {"blue_eyes:1", "cat_ears:2", "rated_x:1"}, {"cat_ears:5"}},
      {kLanCaller, true, {"blue_eyes:1", "cat_ears:1"}, {"cat_ears:5"}},
      {kPublicCaller, false, {"black_cat:1", "cat_ears:1"}, {"cat_ears:5", "black_cat:50"}},
      {kPublicCaller, true, {}, {}},  // only the unreadable directory is visible
  };
  for (const Case& c : cases) {
    t.s->set_caller(c.caller);
    t.s->state().family_locked.store(c.lock);
    EXPECT_EQ(t.listed(""), c.tags) << c.caller << " lock " << c.lock;
    EXPECT_EQ(t.suggested("?q=ca&limit=50"), c.suggestions) << c.caller << " lock " << c.lock;
  }
  // The last case's caller and lock are still in force here, so this is the answer when nothing
  // readable is visible.
  Reply r = t.s->get("/api/tags");
  EXPECT_EQ(r.body, R"({"page":1,"per_page":50,"tags":[],"total":0})");
  EXPECT_EQ(t.s->get("/api/tags/autocomplete?q=b").body, "[]");
  // The category check still comes before the empty answer.
  EXPECT_EQ(t.s->get("/api/tags?category=x").detail(), "Invalid category: x");

  t.s->set_caller(kLanCaller);
  t.s->state().family_locked.store(false);
  // The page is cut to two tags, but the total of 3 counts those this caller can see, not the 8
  // stored.
  r = t.s->get("/api/tags?per_page=2");
  EXPECT_EQ(r.body, R"({"page":1,"per_page":2,"tags":[{"category":"general","id":3,"name":"blue_eyes","post_count":1},)"
                    R"({"category":"general","id":1,"name":"cat_ears","post_count":2}],"total":3})");
}

TEST(TagListRoute, FiltersSortsAndClamps) {
  Tags t;
  struct Case {
    std::string query;
    Strings names;
  };
  // By name, "blue-eyes" comes before "blue_eyes" since '-' is a lower byte than '_', and
  // "ñandú_é" comes after the plain letters. An unknown sort such as "Name" falls back to the
  // order by count. A page past the end is empty and not an error.
  const std::vector<Case> cases = {
      {"?q=Blue%20Eyes", {"blue_eyes:7", "blue-eyes:1"}},  // a space is "_", which matches any character
      {"?q=c%25s", {"cat_ears:5"}},                       // "%" matches any run
      {"?q=%C3%91AND%C3%9A", {"ñandú_é:2"}},              // full Unicode lower-casing
      {"?q=blue&category=artist", {"blue-eyes:1"}},
      {"?category=meta&sort=name", {"stats:4", "unused:0"}},
      {"?sort=name&per_page=3", {"black_cat:50", "blue-eyes:1", "blue_eyes:7"}},
      {"?sort=newest&per_page=3", {"blue_eyes:7", "stats:4", "rated_x:3"}},
      {"?sort=Name&per_page=2", {"black_cat:50", "blue_eyes:7"}},
      {"?sort=name&page=2&per_page=3", {"cat_ears:5", "rated_x:3", "stats:4"}},
      {"?page=99", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(t.listed(c.query), c.names) << c.query;

  struct Clamp {
    std::string query;
    int page;
    int per_page;
    std::size_t shown;
  };
  // Page numbers below 1 become 1, and the page size is held between 1 and 200. With 8 tags, page
  // 2 of 5 shows the remaining 3, while the total stays 8.
  for (const Clamp& c : std::vector<Clamp>{{"?page=0&per_page=0", 1, 1, 1},
                                           {"?page=-3&per_page=1000", 1, 200, 8},
                                           {"?page=2&per_page=5", 2, 5, 3}}) {
    const auto j = t.s->get("/api/tags" + c.query).json();
    EXPECT_EQ(j["page"], c.page) << c.query;
    EXPECT_EQ(j["per_page"], c.per_page) << c.query;
    EXPECT_EQ(j["tags"].size(), c.shown) << c.query;
    EXPECT_EQ(j["total"], 8) << c.query;
  }
  // An empty category is a wrong value, not a missing filter, and names are compared
  // case-sensitively.
  EXPECT_EQ(t.s->get("/api/tags?category=").detail(), "Invalid category: ");
  EXPECT_EQ(t.s->get("/api/tags?category=Artist").status, 400u);
  EXPECT_EQ(t.s->get("/api/tags?page=x").status, 400u);
  // On the list the library is resolved before the category is checked.
  Reply r = t.s->get("/api/tags?category=bogus&library_id=nope");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.detail(), "Library 'nope' not found or not mounted");
  EXPECT_EQ(t.s->get("/api/tags?library_id=primary&per_page=1").json()["total"], 8);
  // A newly mounted library has its own, empty tag table, so the primary's 8 tags must not show up
  // here.
  const std::string mounted = t.s->mount_library();
  EXPECT_EQ(t.s->get("/api/tags?library_id=" + mounted).json()["total"], 0);
}

TEST(TagAutocompleteRoute, PrefixMatchesComeFirstWithinTheLimit) {
  Tags t;
  // cat_ears starts with the text and so comes before black_cat, which merely contains it, in
  // spite of 5 against 50.
  EXPECT_EQ(t.suggested("?q=cat"), Strings({"cat_ears:5", "black_cat:50"}));
  // A limit of 0 is raised to 1, so just the best match is left.
  EXPECT_EQ(t.suggested("?q=CAT&limit=0"), Strings({"cat_ears:5"}));
  EXPECT_EQ(t.suggested("?q=%20&limit=500").size(), 8u);  // "_" matches any single character
  EXPECT_EQ(t.suggested("?q=blue%20e"), Strings({"blue_eyes:7", "blue-eyes:1"}));
  EXPECT_EQ(t.s->get("/api/tags/autocomplete?q=").detail(), "Query parameter 'q' is required");
  // The empty text is refused before the library is looked up, hence 400 here; with a real text
  // the same unknown library gives 404.
  EXPECT_EQ(t.s->get("/api/tags/autocomplete?q=&library_id=nope").status, 400u);
  EXPECT_EQ(t.s->get("/api/tags/autocomplete").body.rfind("Failed to deserialize query string", 0), 0u);
  EXPECT_EQ(t.s->get("/api/tags/autocomplete?q=a&library_id=nope").status, 404u);
}

TEST(TagRoute, LooksUpNormalisedNamesBesideTheLiteralRoutes) {
  Tags t;
  // The name is lower-cased and its space turned into "_", then matched exactly: unlike in a
  // search, "_" does not also find blue-eyes.
  Reply r = t.s->get("/api/tags/Blue%20Eyes");
  EXPECT_EQ(r.body, R"({"category":"general","created_at":"2024-01-08","id":3,"name":"blue_eyes","post_count":7})");
  // A tag that is really named "stats" stays reachable although the overview route begins with the
  // same word.
  EXPECT_EQ(t.s->get("/api/tags/stats").body, R"({"category":"meta","created_at":"2024-01-07","id":8,"name":"stats","post_count":4})");
  EXPECT_EQ(t.s->get("/api/tags/%C3%91and%C3%BA%20%C3%89").json()["id"], 6);
  r = t.s->get("/api/tags/nothing");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.detail(), "Tag not found");
  EXPECT_EQ(t.s->get("/api/tags/cat_ears?library_id=nope").status, 404u);

  // The overview uses stored counts: four general tags, two meta, one artist and one character
  // make 8, and even the tag with count 0 is listed.
  r = t.s->get("/api/tags/stats/overview");
  EXPECT_EQ(r.body, R"({"by_category":{"artist":1,"character":1,"general":4,"meta":2},"top_tags":[)"
                    R"({"count":50,"name":"black_cat"},{"count":7,"name":"blue_eyes"},{"count":5,"name":"cat_ears"},)"
                    R"({"count":4,"name":"stats"},{"count":3,"name":"rated_x"},{"count":2,"name":"ñandú_é"},)"
                    R"({"count":1,"name":"blue-eyes"},{"count":0,"name":"unused"}],"total":8})");
  const std::string mounted = t.s->mount_library();
  EXPECT_EQ(t.s->get("/api/tags/stats/overview?library_id=" + mounted).body,
            R"({"by_category":{},"top_tags":[],"total":0})");
}

TEST(TagCategoryRoute, ChecksTheCategoryFirstAndChangesOneRow) {
  Tags t;
  // Reads the column straight from the database, so the checks rest on what was stored and not on
  // what the route answered.
  auto category_of = [&](int id) {
    auto conn = t.s->primary().pool.get();
    return conn->query_one<std::string>("SELECT category FROM tags WHERE id = ?1", id);
  };
  Reply r = t.s->patch("/api/tags/Blue%20Eyes/category?category=character", "");
  EXPECT_EQ(r.body, R"({"category":"character","name":"blue_eyes"})");
  EXPECT_EQ(category_of(3), "character");
  // The similar name blue-eyes keeps its category, so the update matches the name literally and
  // not as a pattern.
  EXPECT_EQ(category_of(4), "artist");
  // Setting the category a tag already has is a success, so a repeated request does no harm.
  EXPECT_EQ(t.s->patch("/api/tags/blue_eyes/category?category=character", "").status, 200u);

  r = t.s->patch("/api/tags/blue_eyes/category?category=Artist", "");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.detail(), "Invalid category: Artist");
  EXPECT_EQ(category_of(3), "character");
  // The category is checked before the library.
  EXPECT_EQ(t.s->patch("/api/tags/blue_eyes/category?category=bogus&library_id=nope", "").detail(),
            "Invalid category: bogus");
  EXPECT_EQ(t.s->patch("/api/tags/blue_eyes/category?category=meta&library_id=nope", "").status, 404u);
  r = t.s->patch("/api/tags/nothing/category?category=meta", "");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.detail(), "Tag not found");
  EXPECT_EQ(t.s->patch("/api/tags/blue_eyes/category", "").status, 400u);
  // Just the two seeded meta tags, unused and stats: the failed requests that asked for "meta"
  // changed no row.
  EXPECT_EQ(t.s->query_int(t.s->primary(), "SELECT COUNT(*) FROM tags WHERE category = 'meta'"), 2);
}

}  // namespace
}  // namespace tessara::routes::tags::testing
