/*
 * Drives the collection routes over HTTP against a test directory server, covering update, delete,
 * adding, removing and reordering members. A test builds one Editing fixture, which registers the
 * routes and fills two directories, then sends JSON through its helpers and reads the outcome
 * straight from the primary database. Expected state is set up or spoiled with direct SQL, so a
 * test can tell whether a route wrote a column or left it alone. Members come in two forms: full
 * locators of image, directory and library, and legacy rows that hold a bare image id with NULL
 * directory and library.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collection_fixture.h"
#include "routes/collections/routes.h"

namespace tessara::routes::collections::testing {
namespace {

// Directory 1 of the primary holds 1 png, 2 mp4, 3 tif, 4 png (missing), 5 png (discarded);
// directory 2 holds another item 1 (jpg) and 10 jpg.
struct Editing {
  // Must stay declared before uuid, whose initializer calls into the server; members are
  // initialized in declaration order.
  std::unique_ptr<DirectoryServer> s = std::make_unique<DirectoryServer>(ExtraRoutes{
      "/api/collections", [](server::RouteGroup& g, std::shared_ptr<core::AppState> state) {
        register_collection_routes(g, std::move(state));
      }});
  std::string uuid = s->primary_uuid();

  // Item id 1 exists in both directories, so an image id alone does not identify a member and the
  // tests can check that the directory counts too.
  Editing() {
    fill_directory_db(s->primary(), 1,
                      item_sql({1}) + item_sql({2, "mp4"}) + item_sql({3, "tif"}) + item_sql({4, "png", "missing"}) +
                          item_sql({5, "png", "available", true}));
    fill_directory_db(s->primary(), 2, item_sql({1, "jpg"}) + item_sql({10, "jpg"}));
  }

  // With no media_type the key is left out of the body altogether, giving an untyped collection
  // that the kind check does not restrict.
  std::int64_t create(const char* media_type = nullptr) {
    const std::string body = media_type ? R"({"name":"c","media_type":")" + std::string(media_type) + "\"}"
                                        : R"({"name":"c"})";
    return s->post("/api/collections", body).json()["id"].get<std::int64_t>();
  }
  std::string path(std::int64_t id, const std::string& rest = "") const {
    return "/api/collections/" + std::to_string(id) + rest;
  }
  // Members as "image/directory/library@position" in row order ("-" for NULL, "U" for the primary uuid).
  std::vector<std::string> members(std::int64_t id) const {
    auto conn = s->primary().pool.get();
    // Ordering by row id rather than sort_order keeps rows in insertion order, so a reorder shows
    // up as changed numbers after "@" and not as moved entries.
    auto st = conn->prepare(
        "SELECT image_id, directory_id, library_id, sort_order FROM collection_items WHERE collection_id = ?1 ORDER BY id");
    st.bind(1, id);
    std::vector<std::string> out;
    while (st.step()) {
      const auto dir = st.get<std::optional<std::int64_t>>(1);
      auto lib = st.get<std::optional<std::string>>(2);
      // Only the real uuid is shortened. A row stored with the literal text "primary" keeps it, so
      // expectations can tell the two spellings apart. An empty optional never equals the uuid and
      // later prints as "-".
      if (lib == uuid) lib = "U";
      out.push_back(std::to_string(st.get<std::int64_t>(0)) + "/" + (dir ? std::to_string(*dir) : "-") + "/" +
                    lib.value_or("-") + "@" + std::to_string(st.get<std::int64_t>(3)));
    }
    return out;
  }
  // Reads the stored counter, not the number of member rows. The two can differ on purpose after
  // member() or a direct UPDATE.
  std::int64_t item_count(std::int64_t id) const {
    return s->query_int(s->primary(), "SELECT item_count FROM collections WHERE id = " + std::to_string(id));
  }
  std::string updated_at(std::int64_t id) const {
    auto conn = s->primary().pool.get();
    return conn->query_one<std::optional<std::string>>("SELECT updated_at FROM collections WHERE id = ?1", id)
        .value_or("NULL");
  }
  // Plants a value no timestamp can equal. Comparing two real timestamps could miss an update made
  // within the same clock tick, whereas any write replaces 'marked'.
  void mark(std::int64_t id) const {
    s->exec(s->primary(), "UPDATE collections SET updated_at = 'marked' WHERE id = " + std::to_string(id));
  }
  // The values are raw SQL in the order image, directory, library, position, so text needs its own
  // quotes and NULL can be passed. This bypasses the route: item_count is not raised, and
  // spellings the add route would normalize can be stored.
  void member(std::int64_t id, const std::string& values) const {
    s->exec(s->primary(), "INSERT INTO collection_items (collection_id, image_id, directory_id, library_id, sort_order) "
                          "VALUES (" + std::to_string(id) + ", " + values + ")");
  }
  Reply add(std::int64_t id, const std::string& body) const { return s->post(path(id, "/items"), body); }
  Reply remove(std::int64_t id, const std::string& body) const {
    return s->request("DELETE", path(id, "/items"), body, "application/json");
  }
  Reply reorder(std::int64_t id, const std::string& body) const { return s->patch(path(id, "/items/reorder"), body); }
};

using Strings = std::vector<std::string>;

TEST(CollectionUpdateRoute, SetsGivenFieldsAndAcceptsAnyCoverId) {
  Editing e;
  const auto id = e.create();
  e.s->exec(e.s->primary(), "UPDATE collections SET description = 'keep', cover_image_id = 3 WHERE id = " + std::to_string(id));
  auto row = [&] {
    auto conn = e.s->primary().pool.get();
    auto st = conn->prepare("SELECT name, description, cover_image_id FROM collections WHERE id = ?1");
    st.bind(1, id);
    st.step();
    return st.get<std::string>(0) + "|" + st.get<std::string>(1) + "|" + std::to_string(st.get<std::int64_t>(2));
  };

  // An empty object changes no field but still stamps updated_at, which was NULL until now.
  Reply r = e.s->patch(e.path(id), "{}");
  EXPECT_EQ(r.body, R"({"success":true})");
  EXPECT_EQ(row(), "c|keep|3");
  EXPECT_NE(e.updated_at(id), "NULL");
  e.mark(id);
  // A JSON null counts as not given, so the name stays "c" and the cover stays 3, while an empty
  // string is a real value and clears the description.
  EXPECT_EQ(e.s->patch(e.path(id), R"({"name":null,"cover_image_id":null,"description":""})").status, 200u);
  EXPECT_EQ(row(), "c||3");
  EXPECT_NE(e.updated_at(id), "marked");
  // Any directory's item id is a cover: the legacy images table has no row 4242.
  r = e.s->patch(e.path(id), R"({"name":"","cover_image_id":4242})");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(row(), "||4242");

  // An unknown id still reports success, so the count below proves that no row was created for it.
  EXPECT_EQ(e.s->patch(e.path(99999), R"({"name":"x"})").body, R"({"success":true})");
  EXPECT_EQ(e.s->query_int(e.s->primary(), "SELECT COUNT(*) FROM collections WHERE name = 'x'"), 0);
  EXPECT_EQ(e.s->patch(e.path(id), R"({"cover_image_id":"a"})").status, 422u);
  // A repeated key is refused instead of letting one of the two values win.
  EXPECT_EQ(e.s->patch(e.path(id), R"({"name":"a","name":"b"})").status, 422u);
}

TEST(CollectionDeleteRoute, RemovesTheCollectionAndOnlyItsMembers) {
  Editing e;
  const auto a = e.create();
  const auto b = e.create();
  // Both collections hold the same locator, so a delete that matched on the item instead of the
  // collection would also empty b.
  e.member(a, "1, 1, '" + e.uuid + "', 1");
  e.member(b, "1, 1, '" + e.uuid + "', 1");
  EXPECT_EQ(e.s->request("DELETE", e.path(a)).body, R"({"success":true})");
  EXPECT_EQ(e.s->query_int(e.s->primary(), "SELECT COUNT(*) FROM collections"), 1);
  EXPECT_TRUE(e.members(a).empty());
  EXPECT_EQ(e.members(b), Strings({"1/1/U@1"}));
  // Deleting an already deleted collection succeeds as well.
  EXPECT_EQ(e.s->request("DELETE", e.path(a)).status, 200u);
}

TEST(CollectionAddRoute, AppendsAboveTheHighestPositionAndCountsOnlyInsertedRows) {
  Editing e;
  const auto id = e.create();
  Reply r = e.add(id, R"({"items":[{"image_id":1,"directory_id":1,"library_id":"primary"}]})");
  EXPECT_EQ(r.body, R"({"added":1,"success":true})");
  EXPECT_EQ(e.members(id), Strings({"1/1/U@1"}));  // stored as the uuid
  EXPECT_EQ(e.item_count(id), 1);

  // The same member again, by either spelling, and a row an earlier version stored as "primary".
  e.member(id, "10, 2, 'primary', 7");
  // The row at position 7 went in by SQL, so the collection now has two rows but item_count is
  // still 1.
  e.mark(id);
  r = e.add(id, R"({"items":[{"image_id":1,"directory_id":1,"library_id":")" + e.uuid +
                    R"("},{"image_id":10,"directory_id":2,"library_id":")" + e.uuid + R"("}]})");
  EXPECT_EQ(r.body, R"({"added":0,"success":true})");
  // Still 1 with two rows present: the add route does not recount, and when nothing is inserted it
  // leaves updated_at alone too.
  EXPECT_EQ(e.item_count(id), 1);
  EXPECT_EQ(e.updated_at(id), "marked");

  // Highest position 7: items take 8 and 9, legacy ids continue, a skipped id leaves a gap.
  r = e.add(id, R"({"items":[{"image_id":2,"directory_id":1,"library_id":"primary"},)"
                R"({"image_id":1,"directory_id":2,"library_id":"other-library"}],"image_ids":[30,30,31]})");
  EXPECT_EQ(r.body, R"({"added":4,"success":true})");
  // The ids 30, 30, 31 are offered positions 10, 11 and 12. The second 30 is a duplicate and is
  // skipped, but its position 11 is used up, so 31 lands on 12.
  EXPECT_EQ(e.members(id), Strings({"1/1/U@1", "10/2/primary@7", "2/1/U@8", "1/2/other-library@9", "30/-/-@10",
                                    "31/-/-@12"}));
  // The counter grows by the inserted rows, 1 + 4 = 5, although six rows exist, because the row
  // added by SQL was never counted.
  EXPECT_EQ(e.item_count(id), 5);
  EXPECT_NE(e.updated_at(id), "marked");

  r = e.add(424242, R"({"image_ids":[1]})");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.detail(), "Collection not found");
  // The 404 must come before any insert, otherwise member rows would be left for a collection that
  // does not exist.
  EXPECT_EQ(e.s->query_int(e.s->primary(), "SELECT COUNT(*) FROM collection_items WHERE collection_id = 424242"), 0);
  // A missing library_id is a malformed body and gives 422, unlike an empty one, which passes
  // parsing and fails later with 400.
  EXPECT_EQ(e.add(id, R"({"items":[{"image_id":1,"directory_id":1}]})").status, 422u);
  EXPECT_EQ(e.add(id, R"({"items":null})").status, 422u);
  EXPECT_EQ(e.add(id, "").status, 400u);
}

TEST(CollectionAddRoute, EmptyLibraryIdStopsTheRequestAfterTheEarlierItems) {
  Editing e;
  const auto id = e.create();
  Reply r = e.add(id, R"({"items":[{"image_id":1,"directory_id":1,"library_id":"primary"},)"
                      R"({"image_id":2,"directory_id":1,"library_id":""},)"
                      R"({"image_id":3,"directory_id":1,"library_id":"primary"}],"image_ids":[7]})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.detail(), "Collection item requires a library_id");
  // The first item is kept, and neither item 3 nor the legacy id 7 after the bad entry is stored.
  EXPECT_EQ(e.members(id), Strings({"1/1/U@1"}));
  EXPECT_EQ(e.item_count(id), 1);  // kept in step with the member that stayed
}

TEST(CollectionAddRoute, TypedCollectionRefusesTheWrongKindAndWritesNothing) {
  Editing e;
  const auto images = e.create("image");
  const auto videos = e.create("video");
  const std::string ok = R"({"image_id":1,"directory_id":1,"library_id":"primary"})";
  struct Case {
    std::int64_t collection;
    std::string body;
    const char* kind;
  };
  auto item = [](int image, int dir) {
    return R"({"image_id":)" + std::to_string(image) + R"(,"directory_id":)" + std::to_string(dir) +
           R"(,"library_id":"primary"})";
  };
  // The kind check covers items and image_ids together before the first insert, so one bad entry
  // refuses the good ones beside it. In the last case item 2 is an mp4, yet the empty library_id
  // yields the kind message, which shows that this check runs before the one for empty library
  // ids.
  const std::vector<Case> cases = {
      {images, R"({"items":[)" + ok + "," + item(2, 1) + "]}", "image"},  // a video among images
      {images, R"({"items":[)" + item(3, 1) + "]}", "image"},            // tif
      {images, R"({"items":[)" + item(4, 1) + "]}", "image"},            // only a missing file
      {images, R"({"items":[)" + item(5, 1) + "]}", "image"},            // discarded
      {images, R"({"items":[)" + item(1, 3) + "]}", "image"},            // no such directory
      {images, R"({"items":[)" + ok + R"(],"image_ids":[2]})", "image"},
      {videos, R"({"image_ids":[1]})", "video"},
      {videos, R"({"items":[{"image_id":2,"directory_id":1,"library_id":""}]})", "video"},
  };
  for (const Case& c : cases) {
    Reply r = e.add(c.collection, c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(r.detail(), std::string("Collection accepts ") + c.kind + " media only") << c.body;
  }
  // Checked once after the loop, so a row written by any of the refused requests would show here.
  EXPECT_EQ(e.s->query_int(e.s->primary(), "SELECT COUNT(*) FROM collection_items"), 0);

  // "primary" is the primary's uuid for the kind check too; legacy ids are found in any directory.
  EXPECT_EQ(e.add(images, R"({"items":[)" + ok + R"(],"image_ids":[10]})").body, R"({"added":2,"success":true})");
  EXPECT_EQ(e.add(videos, R"({"image_ids":[2]})").body, R"({"added":1,"success":true})");
  // Legacy id 10 exists only in directory 2, as a jpg, and is accepted, but its row still stores
  // no directory or library.
  EXPECT_EQ(e.members(images), Strings({"1/1/U@1", "10/-/-@2"}));
}

TEST(CollectionRemoveRoute, ComparesWholeLocatorsAndAlwaysRecounts) {
  Editing e;
  const auto id = e.create();
  e.member(id, "1, 1, 'primary', 1");
  e.member(id, "1, 2, '" + e.uuid + "', 2");
  e.member(id, "10, 2, 'other', 3");
  e.member(id, "10, NULL, NULL, 4");
  // The wrong count of 99 makes a recount visible; the member() calls above did not touch the
  // counter.
  e.s->exec(e.s->primary(), "UPDATE collections SET item_count = 99, updated_at = 'marked'");

  // Nothing matches: a wrong directory, a wrong library; still recounted.
  Reply r = e.remove(id, R"({"items":[{"image_id":1,"directory_id":3,"library_id":"primary"},)"
                         R"({"image_id":10,"directory_id":2,"library_id":"primary"}]})");
  EXPECT_EQ(r.body, R"({"success":true})");
  EXPECT_EQ(e.members(id).size(), 4u);
  EXPECT_EQ(e.item_count(id), 4);
  EXPECT_NE(e.updated_at(id), "marked");

  // A stored "primary" row is removed by the uuid and a uuid row by "primary"; bare ids only hit legacy rows.
  r = e.remove(id, R"({"items":[{"image_id":1,"directory_id":1,"library_id":")" + e.uuid +
                       R"("},{"image_id":1,"directory_id":2,"library_id":"primary"}],"image_ids":[10]})");
  EXPECT_EQ(r.status, 200u);
  // The row 10/2/other survives although the request held the bare id 10, because that id removed
  // just the row with NULL directory and library.
  EXPECT_EQ(e.members(id), Strings({"10/2/other@3"}));
  EXPECT_EQ(e.item_count(id), 1);

  e.s->exec(e.s->primary(), "UPDATE collections SET item_count = 99, updated_at = 'marked'");
  // A request naming no members still repairs the counter and stamps updated_at.
  EXPECT_EQ(e.remove(id, "{}").status, 200u);
  EXPECT_EQ(e.item_count(id), 1);
  EXPECT_NE(e.updated_at(id), "marked");
}

TEST(CollectionReorderRoute, BareIdsMoveEveryCopyAndTies) {
  Editing e;
  const auto id = e.create();
  e.member(id, "10, 1, '" + e.uuid + "', 5");
  e.member(id, "10, 2, '" + e.uuid + "', 6");
  e.member(id, "20, NULL, NULL, 1");
  e.member(id, "30, 1, 'primary', 7");
  e.member(id, "40, NULL, NULL, 1");
  e.s->exec(e.s->primary(), "UPDATE collections SET item_count = 5, updated_at = 'marked'");
  // The index in the list becomes the position: 30 gets 0, both copies of 10 get 1 and 20 gets 2.
  // 77 is not a member and is ignored without an error.
  Reply r = e.reorder(id, R"({"image_ids":[30,10,20,77]})");
  EXPECT_EQ(r.body, R"({"success":true})");
  // 40 keeps position 1 and now ties with both copies of 10.
  EXPECT_EQ(e.members(id), Strings({"10/1/U@1", "10/2/U@1", "20/-/-@2", "30/1/primary@0", "40/-/-@1"}));
  EXPECT_EQ(e.item_count(id), 5);
  // Reordering leaves updated_at alone, unlike removing.
  EXPECT_EQ(e.updated_at(id), "marked");
}

TEST(CollectionReorderRoute, LocatorsMoveOnlyTheirMemberAndBareIdsContinueForLegacyMembers) {
  Editing e;
  const auto id = e.create();
  e.member(id, "10, 1, '" + e.uuid + "', 5");
  e.member(id, "10, 2, '" + e.uuid + "', 6");
  e.member(id, "10, NULL, NULL, 7");
  e.member(id, "30, 1, 'primary', 8");
  e.member(id, "20, NULL, NULL, 9");
  Reply r = e.reorder(id, R"({"items":[{"image_id":30,"directory_id":1,"library_id":")" + e.uuid +
                              R"("},{"image_id":10,"directory_id":2,"library_id":"primary"}],"image_ids":[20,10]})");
  EXPECT_EQ(r.body, R"({"success":true})");
  // Locators take 0 and 1, then the bare ids go on with 2 for 20 and 3 for 10. As the request has
  // locators, the bare 10 moves just its legacy row, so 10/1/U stays at 5; without locators it
  // would move every copy.
  EXPECT_EQ(e.members(id), Strings({"10/1/U@5", "10/2/U@1", "10/-/-@3", "30/1/primary@0", "20/-/-@2"}));

  // Only locators: they alone move.
  EXPECT_EQ(e.reorder(id, R"({"items":[{"image_id":10,"directory_id":1,"library_id":"primary"}]})").status, 200u);
  // Index 0 is the first inserted row, not the lowest position. Numbering restarts at 0 for each
  // request, so this member now ties with 30, which is not moved aside.
  EXPECT_EQ(e.members(id)[0], "10/1/U@0");
  EXPECT_EQ(e.reorder(id, R"({"image_ids":[1],"image_ids":[2]})").status, 422u);
}

}  // namespace
}  // namespace tessara::routes::collections::testing
