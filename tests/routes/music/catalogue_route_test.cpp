/*
 * Sends requests for tracks, albums and facets to a server made fresh for each test and compares
 * the answers with rows inserted straight into the library tables. The first test needs no rows:
 * it pairs a table of routes with a table of bad queries. The fixture tests share one seed of
 * three albums and six tracks, and the facet test builds its own. Expected totals, orders and
 * titles all follow from those rows, so changing a seeded row can change the numbers in several
 * tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/json.h"
#include "music_server.h"

namespace tessara::routes::music::testing {
namespace {

using core::Json;

// Keeps the order of the list, so comparing the result checks sorting as well as content. Each
// element must hold a string under the key.
std::vector<std::string> titles(const Json& list, const char* key = "title") {
  std::vector<std::string> out;
  for (const auto& x : list) out.push_back(x[key].get<std::string>());
  return out;
}

// An empty body means the request is sent without a content type; any other body is sent as
// application/json.
struct RouteCase {
  const char* method;
  std::string path;
  std::string body;
};

// The ids in the paths need not exist, because the requests stop at the query or at the unknown
// library. The bodies are well formed, so a 400 can be put down to the query alone. The list is
// kept by hand: a new route is covered once it is added here.
std::vector<RouteCase> every_music_route() {
  const std::string item = R"({"item_type":"track","item_id":1})";
  return {{"GET", "/api/music/tracks", ""},          {"GET", "/api/music/tracks/1", ""},
          {"GET", "/api/music/albums", ""},          {"GET", "/api/music/albums/1", ""},
          {"GET", "/api/music/facets", ""},          {"GET", "/api/music/tracks/1/related", ""},
          {"GET", "/api/music/tracks/1/file", ""},   {"GET", "/api/music/tracks/1/artwork", ""},
          {"PATCH", "/api/music/tracks/1/favorite", R"({"is_favorite":true})"},
          {"GET", "/api/music/collections", ""},     {"POST", "/api/music/collections", R"({"name":"x"})"},
          {"GET", "/api/music/collections/1", ""},   {"PATCH", "/api/music/collections/1", "{}"},
          {"DELETE", "/api/music/collections/1", ""}, {"POST", "/api/music/collections/1/items", item},
          {"DELETE", "/api/music/collections/1/items", item}};
}

// Pins the order of two checks. With 16 routes and 7 bad queries, 112 requests must fail with 400
// although their library is unknown too; then one good query per route must get as far as the
// library lookup and its 404.
TEST(MusicQueryReader, MalformedValuesAreRefusedByEveryRouteBeforeItsHandler) {
  auto s = music_server();
  // Each would otherwise answer 404 for the unknown library.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"year=", "cannot parse integer from empty string"},
      {"page=abc", "invalid digit found in string"},
      {"limit=-1", "invalid digit found in string"},
      {"favorites_only=1", "provided string was not `true` or `false`"},
      {"favorites_only=", "provided string was not `true` or `false`"},
      {"per_page=99999999999999999999", "number too large to fit in target type"},
      {"q=a&q=b", "duplicate field `q`"},
  };
  for (const auto& route : every_music_route()) {
    for (const auto& [query, reason] : bad) {
      // Names the route and query in a failure message, which the nested loops would otherwise
      // leave open.
      SCOPED_TRACE(std::string(route.method) + " " + route.path + "?" + query);
      Reply r = s->request(route.method, route.path + "?library_id=nope&" + query, route.body,
                           route.body.empty() ? std::nullopt : std::optional<std::string>("application/json"));
      EXPECT_EQ(r.status, 400u);
      // The body is searched as text, so the test fixes the wording but not the shape of the error
      // answer.
      EXPECT_NE(r.body.find("Failed to deserialize query string"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find(reason), std::string::npos) << r.body;
    }
    // Well-formed values of every key and unknown keys pass the reader: the library is looked up.
    Reply r = s->request(route.method,
                         route.path + "?library_id=nope&sort=x&year=%2B5&favorites_only=false&limit=0&page=-3"
                                      "&exclude_ids=a,b&q=",
                         route.body, route.body.empty() ? std::nullopt : std::optional<std::string>("application/json"));
    // The query above also marks what each kind of value allows: %2B5 decodes to "+5" and is a
    // valid year, page may be negative while limit=-1 was refused, and an empty q is fine while an
    // empty year was not. Routes that have no use for these keys must accept them as well.
    EXPECT_EQ(r.status, 404u) << route.path;
    EXPECT_EQ(r.detail(), "Library 'nope' not found or not mounted");
  }
  // An id that is no number, or is too large for 64 bits, is a malformed request (400). A
  // well-formed id without a row, such as 999 further down, gives 404.
  EXPECT_EQ(s->get("/api/music/tracks/abc").status, 400u);
  EXPECT_EQ(s->get("/api/music/tracks/99999999999999999999/file").status, 400u);
}

// Four of the six tracks are available: two on "Blue" and two on the untagged album. "Blue" also
// holds an unavailable one, and "Gone" holds nothing else, which gives one album that is partly
// hidden and one that is wholly hidden.
class MusicCatalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    s = music_server();
    const auto& lib = s->primary();
    blue = add_album(lib, {.title = "Blue", .artist = "Ann", .genre = "Rock", .year = 2000,
                           .artwork_path = "/covers/blue.png"});
    // Sets the album key itself; left out, add_album would build "key:Unknown Album:Unknown
    // Artist".
    untagged = add_album(lib, {.title = "Unknown Album", .artist = "Unknown Artist", .album_key = "untagged:/m/z.mp3"});
    gone = add_album(lib, {.title = "Gone", .artist = "Cid"});
    // The title is made for the wildcard search "5%0". Disc number and directory are left to their
    // defaults, which the exact JSON comparison expects to be 1.
    song = add_track(lib, {.album_id = blue, .title = "Song 5x0", .artist = "Ann", .genre = "Rock", .year = 2000,
                           .track_number = 1, .duration = 180.0, .favorite = true});
    // Has no year or duration, so the album detail must show null for both, although the album
    // itself has the year 2000.
    add_track(lib, {.album_id = blue, .title = "Second", .artist = "Ann", .genre = "Rock", .track_number = 2,
                    .artwork_path = "/covers/own.png"});
    // Third track inserted, so its id is song + 2. The 404 table relies on that; a track added
    // before this one would break it.
    add_track(lib, {.album_id = blue, .title = "Hidden", .artist = "Ann", .track_number = 3, .available = false});
    // "Zed" goes in before "Alpha" and neither has a track number. The track list expects them in
    // this order, so titles do not decide it, while the album's display title must pick the
    // smaller one, "Alpha".
    add_track(lib, {.album_id = untagged, .title = "Zed", .artist = "bob", .genre = "Jazz"});
    add_track(lib, {.album_id = untagged, .title = "Alpha", .artist = "bob", .genre = "Pop"});
    add_track(lib, {.album_id = gone, .title = "Lost", .artist = "Cid", .genre = "Rock", .available = false});
  }
  // A wrong status is recorded but does not stop the test; the caller goes on with a null Json
  // instead of parsing an error body.
  Json get(const std::string& target) {
    Reply r = s->get(target);
    EXPECT_EQ(r.status, 200u) << target << " " << r.body;
    return r.status == 200 ? r.json() : Json();
  }

  std::unique_ptr<DirectoryServer> s;
  std::int64_t blue = 0, untagged = 0, gone = 0, song = 0;
};

TEST_F(MusicCatalogue, TrackAndAlbumObjectsCarryTheLibraryUuid) {
  const std::string uuid = s->primary_uuid();
  // Leaving out the library, naming it "primary" and giving its uuid must all produce the same
  // object, with the uuid in library_id and in both URLs.
  for (const std::string& lib : std::vector<std::string>{"", "?library_id=primary", "?library_id=" + uuid}) {
    Json t = get("/api/music/tracks/" + std::to_string(song) + lib);
    const std::string id = std::to_string(song);
    // Comparing dumped text instead of values tells 180.0 from 180, which are equal as numbers.
    // The expected text is parsed and dumped again so that both sides have the same formatting.
    EXPECT_EQ(t.dump(),
              Json::parse(R"({"track":{"album":"Blue","album_id":)" + std::to_string(blue) +
                          R"(,"artist":"Ann","artwork_url":"/api/music/tracks/)" + id + "/artwork?library_id=" + uuid +
                          R"(","directory_id":1,"disc_number":1,"duration":180.0,"genre":"Rock","id":)" + id +
                          R"(,"is_favorite":true,"library_id":")" + uuid + R"(","stream_url":"/api/music/tracks/)" + id +
                          "/file?library_id=" + uuid + R"(","title":"Song 5x0","track_number":1,"year":2000}})")
                  .dump());
  }
  // The float survives the text form.
  EXPECT_NE(s->get("/api/music/tracks/" + std::to_string(song)).body.find("\"duration\":180.0"), std::string::npos);

  Json album = get("/api/music/albums/" + std::to_string(blue));
  // "Hidden" belongs to this album too but is unavailable, so the count is 2 and not 3.
  EXPECT_EQ(album["album"]["track_count"], 2);
  EXPECT_EQ(album["album"]["library_id"], uuid);
  // The cover URL goes through the artwork route of a track, here the first one listed.
  EXPECT_EQ(album["album"]["artwork_url"], "/api/music/tracks/" + std::to_string(song) + "/artwork?library_id=" + uuid);
  EXPECT_EQ(titles(album["tracks"]), (std::vector<std::string>{"Song 5x0", "Second"}));
  EXPECT_EQ(album["tracks"][1]["genre"], "Rock");
  EXPECT_TRUE(album["tracks"][1]["year"].is_null());
  EXPECT_TRUE(album["tracks"][1]["duration"].is_null());

  // A mounted library answers from its own tables with its own uuid.
  const std::string other = s->mount_library();
  const auto& mounted = *s->library(other);
  const auto a = add_album(mounted, {.title = "Far", .artist = "Dee"});
  // Ids come from the mounted library's own tables and may equal ids in the primary one, so
  // library_id is what tells the tracks apart.
  const auto t = add_track(mounted, {.album_id = a, .title = "Away", .artist = "Dee"});
  Json far = get("/api/music/tracks?library_id=" + other);
  // Stops the test here if the list is empty, since the next lines index its first element.
  ASSERT_EQ(far["tracks"].size(), 1u);
  EXPECT_EQ(far["tracks"][0]["library_id"], other);
  EXPECT_EQ(far["tracks"][0]["stream_url"], "/api/music/tracks/" + std::to_string(t) + "/file?library_id=" + other);
  EXPECT_EQ(get("/api/music/albums?library_id=" + other)["albums"][0]["library_id"], other);
  EXPECT_EQ(get("/api/music/albums/" + std::to_string(a) + "?library_id=" + other)["album"]["title"], "Far");

  // Library names match exactly: "Primary" is not "primary", and an empty library_id is not the
  // same as none. An unavailable track (song + 2) and an album without available tracks get the
  // same answer as ids that do not exist.
  for (const auto& [target, detail] : std::vector<std::pair<std::string, std::string>>{
           {"/api/music/tracks?library_id=", "Library '' not found or not mounted"},
           {"/api/music/facets?library_id=Primary", "Library 'Primary' not found or not mounted"},
           {"/api/music/tracks/" + std::to_string(song + 2), "Track not found"},
           {"/api/music/tracks/999", "Track not found"},
           {"/api/music/albums/" + std::to_string(gone), "Album not found"},
           {"/api/music/albums/999", "Album not found"}}) {
    Reply r = s->get(target);
    EXPECT_EQ(r.status, 404u) << target;
    EXPECT_EQ(r.detail(), detail) << target;
  }
}

TEST_F(MusicCatalogue, ListsPageFilterAndCountOnlyAvailableTracks) {
  Json all = get("/api/music/tracks");
  EXPECT_EQ(all["total"], 4);
  EXPECT_EQ(all["page"], 1);
  EXPECT_EQ(all["per_page"], 48);
  // Artist without regard to ASCII case, then album, disc, track.
  EXPECT_EQ(titles(all["tracks"]), (std::vector<std::string>{"Song 5x0", "Second", "Zed", "Alpha"}));

  struct Case {
    // The numbers are those the answer reports after limits are applied, not those sent:
    // per_page=1000 comes back as 200.
    std::string query;
    std::int64_t page, per_page, total;
    std::vector<std::string> titles;
  };
  // per_page is held between 1 and 200, and page is raised to at least 1 but has no upper limit. A
  // page past the end is an empty list with the full total. For the largest 64-bit page, (page -
  // 1) * 200 does not fit in 64 bits, and the answer must still be an empty page.
  const std::vector<Case> cases = {
      {"per_page=0", 1, 1, 4, {"Song 5x0"}},
      {"per_page=1000&page=-5", 1, 200, 4, {"Song 5x0", "Second", "Zed", "Alpha"}},
      {"per_page=%2B2&page=2", 2, 2, 4, {"Zed", "Alpha"}},
      {"page=99", 99, 48, 4, {}},
      {"page=9223372036854775807&per_page=200", 9223372036854775807, 200, 4, {}},
      {"q=5%250", 1, 48, 1, {"Song 5x0"}},   // "%" is a wildcard: 5x0 matches 5%0
      {"q=%20blue%20", 1, 48, 2, {"Song 5x0", "Second"}},
      {"q=BOB", 1, 48, 2, {"Zed", "Alpha"}},
      {"artist=ann", 1, 48, 0, {}},
      {"artist=Ann&genre=Rock&year=2000", 1, 48, 2, {"Song 5x0", "Second"}},
      {"favorites_only=true", 1, 48, 1, {"Song 5x0"}},
      {"album=Unknown%20Album&genre=Pop", 1, 48, 1, {"Alpha"}},
      {"directory_id=2", 1, 48, 0, {}},
  };
  // The search trims blanks, ignores case and looks at album titles too: " blue " finds both
  // tracks of "Blue". The artist filter is exact, so "ann" finds nothing. "Second" has no year of
  // its own, yet year=2000 finds it through its album.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Json r = get("/api/music/tracks?" + c.query);
    EXPECT_EQ(r["page"], c.page);
    EXPECT_EQ(r["per_page"], c.per_page);
    EXPECT_EQ(r["total"], c.total);
    EXPECT_EQ(titles(r["tracks"]), c.titles);
  }
}

TEST_F(MusicCatalogue, AlbumListAggregatesOverTheMatchingTracks) {
  Json all = get("/api/music/albums");
  EXPECT_EQ(all["total"], 2);  // "Gone" has no available track
  ASSERT_EQ(all["albums"].size(), 2u);
  EXPECT_EQ(all["albums"][0]["title"], "Blue");
  EXPECT_EQ(all["albums"][0]["display_title"], "Blue");
  EXPECT_EQ(all["albums"][0]["track_count"], 2);
  // An untagged album shows its smallest matching title.
  EXPECT_EQ(all["albums"][1]["title"], "Unknown Album");
  EXPECT_EQ(all["albums"][1]["display_title"], "Alpha");
  EXPECT_TRUE(all["albums"][1]["artwork_url"].is_null());
  // The filter applies before the display title is chosen: with Jazz, "Zed" is the one track left,
  // so it replaces "Alpha".
  EXPECT_EQ(get("/api/music/albums?genre=Jazz")["albums"][0]["display_title"], "Zed");

  Json fav = get("/api/music/albums?favorites_only=true");
  EXPECT_EQ(fav["total"], 1);
  // "Blue" has two available tracks, but one favourite; the count covers the tracks that match the
  // filter.
  EXPECT_EQ(fav["albums"][0]["track_count"], 1);
  // The search looks at album title and artist only.
  EXPECT_EQ(get("/api/music/albums?q=Song")["total"], 0);
  EXPECT_EQ(get("/api/music/albums?q=ANN")["albums"][0]["title"], "Blue");
  // The largest page number must not overflow the offset here either.
  Json past = get("/api/music/albums?page=9223372036854775807");
  EXPECT_EQ(past["total"], 2);
  EXPECT_TRUE(past["albums"].empty());
  EXPECT_EQ(get("/api/music/albums?per_page=1&page=2")["albums"][0]["title"], "Unknown Album");
}

TEST_F(MusicCatalogue, CollectionFilterMatchesTracksAndTheirAlbums) {
  // Written by SQL so that the collection has a known id, 7, for the queries below.
  s->exec(s->primary(), "INSERT INTO music_collections (id, name) VALUES (7, 'c')");
  s->exec(s->primary(), "INSERT INTO music_collection_items (collection_id, item_type, item_id, sort_order) VALUES "
                        "(7, 'album', " + std::to_string(untagged) + ", 1), (7, 'track', " + std::to_string(song) + ", 2)");
  // The album member brings in both of its tracks, and the song comes in by itself. The order is
  // still that of the track list: the album has sort_order 1, yet its tracks follow the song.
  EXPECT_EQ(titles(get("/api/music/tracks?collection_id=7")["tracks"]),
            (std::vector<std::string>{"Song 5x0", "Zed", "Alpha"}));
  // The untagged album is a member itself; "Blue" counts because it holds the member song.
  EXPECT_EQ(get("/api/music/albums?collection_id=7")["total"], 2);
  // An unknown collection is a filter that matches nothing, not a 404.
  EXPECT_EQ(get("/api/music/tracks?collection_id=8")["total"], 0);
}

// Uses its own server because it starts from an empty library and needs named folders.
TEST(MusicFacets, ListsWhatAvailableTracksHold) {
  auto s = music_server();
  const auto& lib = s->primary();
  // Without tracks each facet is an empty list, not null or left out.
  EXPECT_EQ(s->get("/api/music/facets").body, R"({"albums":[],"artists":[],"folders":[],"genres":[],"years":[]})");
  // Folder 2 has no name, so its path stands in for it and takes part in the sorting: "/m/two",
  // "Alpha", "zoo".
  s->exec(lib, "INSERT INTO watch_directories (id, path, name) VALUES (1, '/m/one', 'zoo'), (2, '/m/two', NULL), "
               "(3, '/m/three', 'Alpha'), (4, '/m/four', 'gone')");
  const auto a = add_album(lib, {.title = "beta", .artist = "X"});
  // Two albums called "Alpha" by different artists must give a single entry.
  const auto b = add_album(lib, {.title = "Alpha", .artist = "Y"});
  const auto c = add_album(lib, {.title = "Alpha", .artist = "Z"});
  const auto hidden = add_album(lib, {.title = "Hidden", .artist = "H"});
  add_track(lib, {.album_id = a, .artist = "bob", .genre = "rock", .year = 1999, .directory_id = 1});
  add_track(lib, {.album_id = b, .artist = "Ann", .genre = "Rock", .year = 2001, .directory_id = 2});
  // Has no genre or year and must add no null to those lists.
  add_track(lib, {.album_id = c, .artist = "Ann", .directory_id = 3});
  // Its album, artist, genre, year and folder occur on no other track, so any of them in the
  // answer would show that an unavailable track was counted.
  add_track(lib, {.album_id = hidden, .artist = "Hal", .genre = "Metal", .year = 1980, .directory_id = 4,
                  .available = false});
  const std::string want =
      R"({"albums":["Alpha","beta"],"artists":["Ann","bob"],"folders":[{"id":2,"name":"/m/two"},{"id":3,"name":"Alpha"},)"
      R"({"id":1,"name":"zoo"}],"genres":["rock","Rock"],"years":[2001,1999]})";
  // The filters are accepted but do not narrow the facets: "Ann" and 2001 must still be listed
  // although the query asks for bob and 1999.
  Reply r = s->get("/api/music/facets?artist=bob&genre=Rock&year=1999&favorites_only=true");
  EXPECT_EQ(r.status, 200u);
  // "rock" and "Rock" sort next to each other; which comes first is SQLite's choice among equals.
  Json got = r.json();
  Json expect = Json::parse(want);
  std::vector<std::string> genres = got["genres"];
  // Byte order puts "Rock" before "rock", which gives the pair one fixed order to compare.
  std::sort(genres.begin(), genres.end());
  EXPECT_EQ(genres, (std::vector<std::string>{"Rock", "rock"}));
  // Genres are checked by now, so they leave both sides before the exact comparison of the rest.
  got.erase("genres");
  expect.erase("genres");
  EXPECT_EQ(got, expect);
}

}  // namespace
}  // namespace tessara::routes::music::testing
