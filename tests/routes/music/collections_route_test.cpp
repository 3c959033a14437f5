/*
 * Takes music collections through create, rename, adding and removing members, reading and
 * deleting, all over HTTP. The fixture seeds an album with two available tracks and another whose
 * single track is unavailable, so stored members can be told apart from members that are shown.
 * Lists are ordered by last change, so tests call age() before a change whose place matters; that
 * change is then the newest however fast the test runs.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "music_server.h"

namespace tessara::routes::music::testing {
namespace {

using core::Json;

class MusicCollections : public ::testing::Test {
 protected:
  void SetUp() override {
    s = music_server();
    const auto& lib = s->primary();
    album = add_album(lib, {.title = "Blue"});
    first = add_track(lib, {.album_id = album, .title = "One"});
    second = add_track(lib, {.album_id = album, .title = "Two"});
    // An album and track that may become members and count as such, but do not appear in a
    // collection's detail.
    const auto dark = add_album(lib, {.title = "Dark"});
    dark_track = add_track(lib, {.album_id = dark, .title = "Hidden", .available = false});
    dark_album = dark;
  }
  // A wrong status is recorded and the caller gets a null Json, so the test carries on.
  Json ok(const Reply& r) {
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.status == 200 ? r.json() : Json();
  }
  Json create(const std::string& body) { return ok(s->post("/api/music/collections", body))["collection"]; }
  // The body is joined from plain text without escaping, so type must not contain quotes or
  // backslashes.
  Json add(std::int64_t id, const std::string& type, std::int64_t item) {
    return ok(s->post(items(id), R"({"item_type":")" + type + R"(","item_id":)" + std::to_string(item) + "}"))["collection"];
  }
  std::string items(std::int64_t id) { return "/api/music/collections/" + std::to_string(id) + "/items"; }
  std::string one(std::int64_t id) { return "/api/music/collections/" + std::to_string(id); }
  // Moves every change stamp back so the next change sorts after it.
  void age() { s->exec(s->primary(), "UPDATE music_collections SET created_at='2000-01-01 00:00:00', "
                                     "updated_at=CASE WHEN updated_at IS NULL THEN NULL ELSE '2000-01-02 00:00:00' END"); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    // Held in a variable on purpose: before C++23, looping directly over a member of the returned
    // temporary would read it after its destruction.
    const Json list = ok(s->get("/api/music/collections"));
    for (const auto& c : list["collections"]) out.push_back(c["name"]);
    return out;
  }

  std::unique_ptr<DirectoryServer> s;
  std::int64_t album = 0, first = 0, second = 0, dark_track = 0, dark_album = 0;
};

TEST_F(MusicCollections, CreateRenameAndListByLastChange) {
  Json c = create(R"({"name":"  Road trip \u3000","description":" keep "})");
  EXPECT_EQ(c["name"], "Road trip");
  EXPECT_EQ(c["description"], " keep ");
  EXPECT_EQ(c["item_count"], 0);
  EXPECT_TRUE(c["artwork_url"].is_null());
  // Stays null until the first change; age() preserves that null.
  EXPECT_TRUE(c["updated_at"].is_null());
  EXPECT_EQ(c["library_id"], s->primary_uuid());
  const std::int64_t road = c["id"];

  // A missing, blank or null name all count as no name. A name of the wrong type fails earlier,
  // while the body is read, and gives 422.
  for (const std::string body : {"{}", R"({"name":"   "})", R"({"name":null})"}) {
    Reply r = s->post("/api/music/collections", body);
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(r.detail(), "Collection name is required");
  }
  // The name is checked before the library is looked up.
  EXPECT_EQ(s->post("/api/music/collections?library_id=nope", "{}").detail(), "Collection name is required");
  EXPECT_EQ(s->post("/api/music/collections", R"({"name":5})").status, 422u);

  age();
  const std::int64_t later = create(R"({"name":"Later"})")["id"];
  // Neither collection has been changed, so created_at decides: "Road trip" was moved back to 2000
  // and "Later" is new.
  EXPECT_EQ(names(), (std::vector<std::string>{"Later", "Road trip"}));
  // PATCH keeps blanks, never clears a description, and moves the collection to the front.
  age();
  Json p = ok(s->patch(one(road), R"({"name":" Road ","description":null})"))["collection"];
  EXPECT_EQ(p["name"], " Road ");
  EXPECT_EQ(p["description"], " keep ");
  EXPECT_FALSE(p["updated_at"].is_null());
  EXPECT_EQ(names(), (std::vector<std::string>{" Road ", "Later"}));
  age();
  // An empty PATCH changes no field but still stamps the collection. "Road" was moved back to
  // 2000-01-02, so "Later" goes in front.
  EXPECT_EQ(ok(s->patch(one(later), "{}"))["collection"]["name"], "Later");
  EXPECT_EQ(names(), (std::vector<std::string>{"Later", " Road "}));
  // An empty string is stored as the description, whereas null above left the old text in place.
  EXPECT_EQ(ok(s->patch(one(later), R"({"description":""})"))["collection"]["description"], "");

  // Blanks around a name are kept by PATCH, but a name of nothing but blanks is refused, with
  // other words than on create.
  Reply blank = s->patch(one(road), R"({"name":"  "})");
  EXPECT_EQ(blank.status, 400u);
  EXPECT_EQ(blank.detail(), "Collection name cannot be empty");
  EXPECT_EQ(s->patch(one(999), "{}").detail(), "Music collection not found");

  // Each library has its own collections.
  const std::string other = s->mount_library();
  EXPECT_EQ(ok(s->get("/api/music/collections?library_id=" + other))["collections"], Json::array());
  EXPECT_EQ(s->get(one(road) + "?library_id=" + other).detail(), "Music collection not found");
}

TEST_F(MusicCollections, MembersCoverAndDetail) {
  const std::int64_t id = create(R"({"name":"Mix"})")["id"];
  const std::string uuid = s->primary_uuid();
  Json c = add(id, "album", album);
  // An album is one member, however many tracks it has.
  EXPECT_EQ(c["item_count"], 1);
  // An album member lends the collection the cover of its first track.
  EXPECT_EQ(c["artwork_url"], "/api/music/tracks/" + std::to_string(first) + "/artwork?library_id=" + uuid);
  age();
  c = add(id, "track", second);
  EXPECT_EQ(c["item_count"], 2);
  const std::string stamp = c["updated_at"];
  age();
  // A second add keeps the count and the place, but is a change.
  c = add(id, "album", album);
  EXPECT_EQ(c["item_count"], 2);
  // age() has just set this value, so anything else shows that the repeated add wrote a new stamp.
  EXPECT_NE(c["updated_at"], "2000-01-02 00:00:00");
  add(id, "track", dark_track);
  add(id, "album", dark_album);

  Json d = ok(s->get(one(id)));
  // Counts stored members: two albums and two tracks. The lists below leave out those without an
  // available track.
  EXPECT_EQ(d["collection"]["item_count"], 4);
  ASSERT_EQ(d["albums"].size(), 1u);  // the dark album has no available track
  EXPECT_EQ(d["albums"][0]["title"], "Blue");
  EXPECT_EQ(d["albums"][0]["library_id"], uuid);
  ASSERT_EQ(d["tracks"].size(), 1u);
  EXPECT_EQ(d["tracks"][0]["id"], second);

  // Removing the first member moves the cover to the next one; removing nothing is no error.
  c = ok(s->request("DELETE", items(id), R"({"item_type":"album","item_id":)" + std::to_string(album) + "}",
                    "application/json"))["collection"];
  EXPECT_EQ(c["item_count"], 3);
  // The remaining members are the second track and the two dark ones added after it, so the second
  // track is next in place.
  EXPECT_EQ(c["artwork_url"], "/api/music/tracks/" + std::to_string(second) + "/artwork?library_id=" + uuid);
  // Removal does not check item_type: an unknown type matches no member and the count stays 3.
  // Adding refuses such a type.
  EXPECT_EQ(ok(s->request("DELETE", items(id), R"({"item_type":"whatever","item_id":1})", "application/json"))
                ["collection"]["item_count"],
            3);

  struct Bad {
    std::int64_t collection;
    std::string body;
    unsigned status;
    std::string detail;
  };
  // The rows fix the order of the checks when adding: first the collection, then item_type, then
  // the item. With collection 999 and type "Album" both are wrong, and the answer is about the
  // collection.
  for (const auto& b : std::vector<Bad>{
           {id, R"({"item_type":"Album","item_id":1})", 400, "item_type must be album or track"},
           {999, R"({"item_type":"Album","item_id":1})", 404, "Music collection not found"},
           {id, R"({"item_type":"track","item_id":999})", 404, "Music item not found"},
           {id, R"({"item_type":"album","item_id":999})", 404, "Music item not found"},
           {999, R"({"item_type":"track","item_id":1})", 404, "Music collection not found"}}) {
    Reply r = s->post(items(b.collection), b.body);
    EXPECT_EQ(r.status, b.status) << b.body;
    EXPECT_EQ(r.detail(), b.detail) << b.body;
  }
  // A missing item_id fails while the body is read, before any of those checks.
  EXPECT_EQ(s->post(items(id), R"({"item_type":"track"})").status, 422u);
  Reply gone = s->request("DELETE", items(999), R"({"item_type":"track","item_id":1})", "application/json");
  EXPECT_EQ(gone.detail(), "Music collection not found");

  // Deleting takes the members with it; a second delete finds nothing.
  EXPECT_EQ(s->request("DELETE", one(id)).body, R"({"deleted":true})");
  // Counts the whole table, which works because no other collection in this test has members.
  EXPECT_EQ(s->query_int(s->primary(), "SELECT COUNT(*) FROM music_collection_items"), 0);
  Reply again = s->request("DELETE", one(id));
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.detail(), "Music collection not found");
  EXPECT_EQ(s->get(one(id)).detail(), "Music collection not found");
}

// Ten threads read the same collection at once, 30 requests in all, and each answer must hold all
// 15 tracks.
TEST_F(MusicCollections, ConcurrentDetailsAnswerEveryMember) {
  const std::int64_t id = create(R"({"name":"Many"})")["id"];
  std::vector<std::int64_t> tracks;
  for (int i = 0; i < 15; ++i) {
    // Built piece by piece: GCC 12 misreads `"T" + std::to_string(i)` once inlined (-Wstringop-overflow).
    std::string title = std::to_string(i);
    title.insert(0, 1, 'T');
    tracks.push_back(add_track(s->primary(), {.album_id = album, .title = title}));
    add(id, "track", tracks.back());
  }
  // Sized before the threads start and not resized after: each thread writes its own slot, so no
  // lock is needed.
  std::vector<std::size_t> counts(10, 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < counts.size(); ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        Reply r = s->get(one(id));
        // A failed request adds 0, so one failure leaves a thread at 30 instead of 45.
        counts[i] += r.status == 200 ? r.json()["tracks"].size() : 0;
      }
    });
  // The counts may be read only after each thread has ended.
  for (auto& t : threads) t.join();
  for (std::size_t n : counts) EXPECT_EQ(n, 45u);
}

}  // namespace
}  // namespace tessara::routes::music::testing
