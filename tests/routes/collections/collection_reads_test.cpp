/*
 * Runs create, list and detail requests against the collection routes on a test server and
 * compares the JSON they return. Each test builds its own Library, which fills the databases with
 * SQL rather than through the routes, so stored values can deliberately disagree with the members.
 * The tests then read over HTTP and check order, counts, covers and paging. Caller address and
 * family lock are state of the server and outlast a request, so a test that changes them must put
 * them back before checks that expect an unrestricted caller.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collection_fixture.h"
#include "routes/collections/routes.h"

namespace tessara::routes::collections::testing {
namespace {

std::unique_ptr<DirectoryServer> collection_server() {
  return std::make_unique<DirectoryServer>(ExtraRoutes{
      "/api/collections", [](server::RouteGroup& g, std::shared_ptr<core::AppState> state) {
        register_collection_routes(g, std::move(state));
      }});
}

// A primary library with directory databases 1 and 2 and a mounted library with directory 5.
//   dir 1: 1 png, 2 mp4, 3 tif, 4 png (missing), 5 png (discarded)
//   dir 2: 10 jpg, 11 webm
//   mounted dir 5: 20 png
// Directory 1 is LAN-visible and family-safe, directory 2 is public only.
struct Library {
  std::unique_ptr<DirectoryServer> s = collection_server();
  std::string primary;
  std::string mounted;

  // The library has to be mounted before directory 5 is filled, because the uuid that
  // mount_library returns is the key for finding it. No watch_row is added for directory 5, and
  // the detail test depends on that.
  Library() {
    primary = s->primary_uuid();
    mounted = s->mount_library();
    // Fields left out of an item keep the ItemRow defaults, so item_sql({1}) is an available png
    // that is not discarded.
    fill_directory_db(s->primary(), 1,
                      item_sql({1}) + item_sql({2, "mp4"}) + item_sql({3, "tif"}) + item_sql({4, "png", "missing"}) +
                          item_sql({5, "png", "available", true}));
    fill_directory_db(s->primary(), 2, item_sql({10, "jpg"}) + item_sql({11, "webm"}));
    fill_directory_db(*s->library(mounted), 5, item_sql({20}));
    watch_row(*s, s->primary(), 1, 1, 0, 1);
    watch_row(*s, s->primary(), 2, 0, 1, 0);
  }

  // A collection row; members are "legacy:ID", "LIB/DIR/ID" with LIB one of primary, uuid, mounted
  // or any other text, in position order.
  std::int64_t collection(const std::string& name, const char* media_type, const std::vector<std::string>& members,
                          const std::string& extra_columns = "", const std::string& extra_values = "") {
    // The extra texts are spliced in as they are: each starts with a comma, and both must name the
    // same number of values in the same order. created_at is equal for all rows, so a test that
    // cares about order sets updated_at. item_count is not derived from the members; it changes
    // only if the extra columns set it.
    s->exec(s->primary(), "INSERT INTO collections (name, media_type, created_at" + extra_columns + ") VALUES ('" +
                              name + "', " + (media_type ? "'" + std::string(media_type) + "'" : "NULL") +
                              ", '2024-01-01T00:00:00+00:00'" + extra_values + ")");
    // Reads back the new row's id, which relies on that row having the highest id in the table.
    const std::int64_t id = s->query_int(s->primary(), "SELECT MAX(id) FROM collections");
    int position = 0;
    for (const std::string& m : members) {
      std::string sql;
      // Tests for the prefix, whose length is the 7 cut off below: "legacy:10" stores image_id 10
      // and names neither a directory nor a library.
      if (m.rfind("legacy:", 0) == 0) {
        sql = "INSERT INTO collection_items (collection_id, image_id, sort_order) VALUES (" + std::to_string(id) +
              ", " + m.substr(7) + ", " + std::to_string(position) + ")";
      } else {
        // For "mounted/5/20" the slashes are at 7 and 9, so the library is "mounted", the
        // directory is the one character from 8, and the image is "20" from 10 on.
        const auto a = m.find('/');
        const auto b = m.find('/', a + 1);
        std::string lib = m.substr(0, a);
        // Just "uuid" and "mounted" are replaced. "primary" is stored as that literal word, which
        // lets tests check that it is read as the primary library, and a text such as "other"
        // stays a library that is not mounted.
        if (lib == "uuid") lib = primary;
        if (lib == "mounted") lib = mounted;
        sql = "INSERT INTO collection_items (collection_id, image_id, directory_id, library_id, sort_order) VALUES (" +
              std::to_string(id) + ", " + m.substr(b + 1) + ", " + m.substr(a + 1, b - a - 1) + ", '" + lib + "', " +
              std::to_string(position) + ")";
      }
      s->exec(s->primary(), sql);
      ++position;
    }
    return id;
  }

  // Cover locators carry no file_hash, unlike the thumbnail_url of an item on the detail page.
  std::string thumb(std::int64_t image, std::int64_t dir, const std::string& lib) const {
    return "/api/images/" + std::to_string(image) + "/thumbnail?directory_id=" + std::to_string(dir) +
           "&library_id=" + lib;
  }
};

// The ids shown on a detail page: an item's id, or "legacy:ID" for an unresolved legacy member.
std::vector<std::string> shown(const core::Json& detail) {
  std::vector<std::string> out;
  for (const auto& item : detail["images"]) {
    const std::string id = std::to_string(item["id"].get<std::int64_t>());
    // An unresolved legacy member has exactly two keys, id and collection_legacy_member, while a
    // resolved item has many more. Adding a key to the short form would make this report it as a
    // plain id.
    out.push_back(item.size() == 2 ? "legacy:" + id : id);
  }
  return out;
}

// Nothing is trimmed or normalised: an empty name and one with outer spaces come back unchanged,
// and "Image" is refused because of its capital letter.
TEST(CollectionCreateRoute, StoresTheNameAsSentAndValidatesTheMediaType) {
  Library lib;
  Reply r = lib.s->post("/api/collections", R"({"name":""})");
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto id = r.json()["id"].get<std::int64_t>();
  EXPECT_EQ(r.body, R"({"description":null,"id":)" + std::to_string(id) +
                        R"(,"item_count":0,"media_type":null,"name":""})");
  r = lib.s->post("/api/collections", R"({"name":" Trip ","description":"d","media_type":"video"})");
  EXPECT_EQ(r.json()["media_type"], "video");
  EXPECT_EQ(r.json()["name"], " Trip ");

  EXPECT_EQ(lib.s->post("/api/collections", R"({"name":"x","media_type":"Image"})").detail(),
            "media_type must be image or video");
  EXPECT_EQ(lib.s->post("/api/collections", R"({"description":"x"})").status, 422u);
  EXPECT_EQ(lib.s->post("/api/collections", R"({"name":"x"})", "text/plain").status, 415u);
  // Two creations succeeded; the three refused ones must not leave a row behind.
  EXPECT_EQ(lib.s->query_int(lib.s->primary(), "SELECT COUNT(*) FROM collections"), 2);
  // Each underscore matches one character and the percent sign takes an optional fraction of a
  // second, so the stored time must be ISO-shaped and end in +00:00.
  EXPECT_EQ(lib.s->query_int(lib.s->primary(),
                             "SELECT COUNT(*) FROM collections WHERE created_at LIKE '____-__-__T__:__:__%+00:00'"),
            2);
}

TEST(CollectionListRoute, UnfilteredListKeepsStoredCountsWithFullCoverLocators) {
  Library lib;
  // Newest change first: updated_at wins over created_at.
  lib.collection("stale", nullptr, {"legacy:10", "uuid/1/1"}, ", updated_at, cover_image_id, item_count",
                 ", '2024-03-01T00:00:00+00:00', 10, 9");
  lib.collection("mounted cover", nullptr, {"mounted/5/20"}, ", updated_at, cover_image_id",
                 ", '2024-05-01T00:00:00+00:00', 20");
  // Image 55 is not among the members, so there is no directory to build a locator from: the id is
  // still reported, but the URL is null. With no updated_at, the row sorts by its January
  // created_at and comes last.
  lib.collection("no member carries the cover", "image", {"uuid/1/1"}, ", cover_image_id", ", 55");
  lib.collection("old word", nullptr, {"primary/1/1"}, ", updated_at, cover_image_id",
                 ", '2024-04-01T00:00:00+00:00', 1");

  Reply r = lib.s->get("/api/collections");
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto list = r.json()["collections"];
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["name"], "mounted cover");
  EXPECT_EQ(list[0]["cover_thumbnail_url"], lib.thumb(20, 5, lib.mounted));
  // The member was stored with the word "primary", yet the locator must carry the library's uuid.
  EXPECT_EQ(list[1]["name"], "old word");
  EXPECT_EQ(list[1]["cover_thumbnail_url"], lib.thumb(1, 1, lib.primary));
  EXPECT_EQ(list[2]["name"], "stale");
  EXPECT_EQ(list[2]["item_count"], 9);  // stored, not recounted
  // A legacy cover is found where the detail view finds it.
  EXPECT_EQ(list[2]["cover_thumbnail_url"], lib.thumb(10, 2, lib.primary));
  EXPECT_EQ(list[3]["cover_image_id"], 55);
  EXPECT_TRUE(list[3]["cover_thumbnail_url"].is_null());
  EXPECT_EQ(list[3].dump(),
            R"({"cover_image_id":55,"cover_thumbnail_url":null,"created_at":"2024-01-01T00:00:00+00:00",)"
            R"("description":null,"id":)" + std::to_string(list[3]["id"].get<std::int64_t>()) +
                R"(,"item_count":0,"media_type":"image","name":"no member carries the cover","updated_at":null})");
}

TEST(CollectionListRoute, TypedListRecountsFromEligibleMembers) {
  Library lib;
  // Of these five only image 1 is eligible: 2 is a video, 3 a tif, 4 is missing and 5 discarded.
  // The stored count 5 and cover 77 must therefore give way to 1 and image 1.
  lib.collection("images", "image", {"uuid/1/2", "legacy:3", "primary/1/1", "uuid/1/4", "uuid/1/5"},
                 ", cover_image_id, item_count", ", 77, 5");
  lib.collection("videos", "video", {"uuid/2/11", "legacy:2"});
  lib.collection("untyped without images", nullptr, {"legacy:3", "uuid/1/2"});  // a tif and a video
  lib.collection("untyped legacy first", nullptr, {"legacy:10", "uuid/1/1", "mounted/5/20", "other/5/20"});

  // Entry i of the three lists describes the i-th collection returned. An empty cover text means
  // that both the cover id and its URL must be null.
  struct Case {
    const char* media_type;
    std::vector<std::string> names;
    std::vector<std::int64_t> counts;
    std::vector<std::string> covers;
  };
  // "untyped legacy first" counts 3 as images, since its fourth member names a library that is not
  // mounted; the cover is the first eligible member, 10. "untyped without images" stays in the
  // image list with a count of 0, whereas a collection with no video is absent from the video
  // list.
  const std::vector<Case> cases = {
      {"image",
       {"images", "untyped without images", "untyped legacy first"},
       {1, 0, 3},
       {lib.thumb(1, 1, lib.primary), "", lib.thumb(10, 2, lib.primary)}},
      {"video", {"videos", "untyped without images"}, {2, 1}, {lib.thumb(11, 2, lib.primary), lib.thumb(2, 1, lib.primary)}},
  };
  for (const Case& c : cases) {
    Reply r = lib.s->get(std::string("/api/collections?media_type=") + c.media_type);
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto list = r.json()["collections"];
    ASSERT_EQ(list.size(), c.names.size()) << c.media_type << r.body;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Equal change times come in row order.
      EXPECT_EQ(list[i]["name"], c.names[i]) << c.media_type;
      EXPECT_EQ(list[i]["item_count"], c.counts[i]) << c.names[i];
      if (c.covers[i].empty()) {
        EXPECT_TRUE(list[i]["cover_thumbnail_url"].is_null()) << c.names[i];
        EXPECT_TRUE(list[i]["cover_image_id"].is_null()) << c.names[i];
      } else {
        EXPECT_EQ(list[i]["cover_thumbnail_url"], c.covers[i]) << c.names[i];
      }
    }
  }
  // An empty media_type is refused like a wrong one, not treated as no filter.
  EXPECT_EQ(lib.s->get("/api/collections?media_type=").detail(), "media_type must be image or video");
  EXPECT_EQ(lib.s->get("/api/collections?media_type=Video").status, 400u);
}

// Members in folders the caller may not see are neither listed nor counted; members of a library
// that is not mounted, or whose file is missing, are left out but still counted.
TEST(CollectionDetailRoute, ResolvesMembersForEachCallerAndCountsAllButHiddenOnes) {
  Library lib;
  // In order: an image, a mounted image, a legacy member in directory 2, a legacy id with no
  // image, an unmounted library, a missing file and a discarded one. The discarded one is still
  // shown when no media type is given.
  const auto id = lib.collection("mixed", nullptr,
                                 {"primary/1/1", "mounted/5/20", "legacy:10", "legacy:999", "unmounted-uuid/1/1",
                                  "uuid/1/4", "uuid/1/5"});
  const std::string path = "/api/collections/" + std::to_string(id);

  struct Case {
    const char* caller;
    bool family_lock;
    std::vector<std::string> ids;
    int count;
  };
  // The mounted library's folder has no row there, so only an unrestricted caller sees it.
  const std::vector<Case> cases = {
      {"127.0.0.1", false, {"1", "20", "10", "legacy:999", "5"}, 7},
      {kLanCaller, false, {"1", "legacy:10", "legacy:999", "5"}, 6},
      {kPublicCaller, false, {"10", "legacy:999"}, 3},
      {"127.0.0.1", true, {"1", "legacy:10", "legacy:999", "5"}, 6},
      {kPublicCaller, true, {"legacy:10", "legacy:999"}, 3},
  };
  // The LAN caller loses only mounted image 20, so the count is 7 - 1 = 6. Legacy 10 lies in a
  // hidden directory but stays as a bare id and is counted. The public caller loses 1, 4, 5 and
  // 20, which leaves 7 - 4 = 3.
  for (const Case& c : cases) {
    lib.s->set_caller(c.caller);
    lib.s->state().family_locked.store(c.family_lock);
    Reply r = lib.s->get(path);
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto j = r.json();
    EXPECT_EQ(shown(j), c.ids) << c.caller << " lock " << c.family_lock;
    EXPECT_EQ(j["item_count"], c.count) << c.caller << " lock " << c.family_lock;
    EXPECT_EQ(j["has_more"], false);
  }
  // The checks below expect the view of an unrestricted caller.
  lib.s->set_caller("127.0.0.1");
  lib.s->state().family_locked.store(false);

  const auto j = lib.s->get(path).json();
  EXPECT_EQ(j["images"][0].dump(),
            R"({"collection_legacy_member":false,"directory_id":1,"duration":null,"file_hash":"h1",)"
            R"("file_path":"/m/d/f1.png","file_size":1000,"filename":"f1.png","height":480,"id":1,)"
            R"("is_favorite":false,"library_id":")" + lib.primary +
                R"(","original_filename":"f1.png","rating":"pg",)"
                R"("thumbnail_url":"/api/images/1/thumbnail?directory_id=1&library_id=)" + lib.primary +
                R"(&file_hash=h1","url":"/api/images/1/file?directory_id=1&library_id=)" + lib.primary +
                R"(&file_hash=h1","view_count":2,"width":640})");
  EXPECT_EQ(j["images"][2]["collection_legacy_member"], true);
  EXPECT_EQ(j["images"][2]["library_id"], lib.primary);
  EXPECT_EQ(j["images"][3].dump(), R"({"collection_legacy_member":true,"id":999})");
  EXPECT_EQ(j["images"][1]["url"], "/api/images/20/file?directory_id=5&library_id=" + lib.mounted + "&file_hash=h20");

  // Under a media type only eligible members count; "primary" counts as the primary's uuid.
  auto typed = lib.s->get(path + "?media_type=image").json();
  // The typed view is stricter than the plain one: discarded 5 and unresolved 999 drop out of both
  // the list and the count.
  EXPECT_EQ(shown(typed), std::vector<std::string>({"1", "20", "10"}));
  EXPECT_EQ(typed["item_count"], 3);
  typed = lib.s->get(path + "?media_type=video").json();
  EXPECT_TRUE(typed["images"].empty());
  EXPECT_EQ(typed["item_count"], 0);
}

TEST(CollectionDetailRoute, PagesClampAndCountMembersBeforeResolution) {
  Library lib;
  const auto id = lib.collection("paged", nullptr,
                                 {"uuid/1/1", "uuid/1/4", "legacy:10", "legacy:999", "uuid/1/5", "uuid/2/11", "mounted/5/20"});
  const std::string path = "/api/collections/" + std::to_string(id);
  struct Case {
    // The query is what is sent; page and per_page are the values expected back after clamping.
    std::string query;
    std::int64_t page;
    std::int64_t per_page;
    std::vector<std::string> ids;
    bool has_more;
  };
  // Pages are cut from the seven stored members before any are resolved, so a page may show fewer
  // than per_page. With two per page, page 4 starts at offset 6 and holds just the last member. In
  // the last case the offset would not fit in 64 bits, and the answer must still be an empty page.
  const std::vector<Case> cases = {
      {"", 1, 50, {"1", "10", "legacy:999", "5", "11", "20"}, false},
      {"?page=0&per_page=0", 1, 1, {"1"}, true},
      {"?page=-4&per_page=2", 1, 2, {"1"}, true},  // the missing file is counted, not shown
      {"?page=2&per_page=2", 2, 2, {"10", "legacy:999"}, true},
      {"?page=4&per_page=2", 4, 2, {"20"}, false},
      {"?page=5&per_page=2", 5, 2, {}, false},
      {"?per_page=1000", 1, 200, {"1", "10", "legacy:999", "5", "11", "20"}, false},
      {"?page=9223372036854775807&per_page=200", 9223372036854775807, 200, {}, false},
  };
  for (const Case& c : cases) {
    Reply r = lib.s->get(path + c.query);
    ASSERT_EQ(r.status, 200u) << c.query << r.body;
    const auto j = r.json();
    EXPECT_EQ(j["page"], c.page) << c.query;
    EXPECT_EQ(j["per_page"], c.per_page) << c.query;
    EXPECT_EQ(shown(j), c.ids) << c.query;
    EXPECT_EQ(j["has_more"], c.has_more) << c.query;
    EXPECT_EQ(j["item_count"], 7) << c.query;
  }
}

TEST(CollectionDetailRoute, RefusesUnknownCollectionsAndTheOtherMediaType) {
  Library lib;
  const auto video = lib.collection("v", "video", {"uuid/2/11"});
  const auto untyped = lib.collection("u", nullptr, {"uuid/1/3", "uuid/1/1"});
  Reply r = lib.s->get("/api/collections/424242");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.detail(), "Collection not found");
  // The collection exists but is typed as video, so the refusal has a different text from that for
  // an unknown id.
  r = lib.s->get("/api/collections/" + std::to_string(video) + "?media_type=image");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.detail(), "Collection not found in this library");
  EXPECT_EQ(lib.s->get("/api/collections/" + std::to_string(video) + "?media_type=Video").status, 400u);
  // Only the start of the body is compared, since rfind from position 0 tests for a prefix.
  EXPECT_EQ(lib.s->get("/api/collections/abc").body.rfind("Invalid URL: ", 0), 0u);
  EXPECT_EQ(lib.s->get("/api/collections/1?page=x").status, 400u);
  // An untyped collection answers either media type; a tif is never an image.
  r = lib.s->get("/api/collections/" + std::to_string(untyped) + "?media_type=image");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(shown(r.json()), std::vector<std::string>({"1"}));
}

}  // namespace
}  // namespace tessara::routes::collections::testing
