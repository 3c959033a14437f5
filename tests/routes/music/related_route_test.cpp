/*
 * Checks which tracks the related route picks, in what order and how many. Each test starts its
 * own server, writes album and track rows straight into the primary library, then asks over HTTP
 * and compares the ids as answered. The rows must be in place before the request, because the
 * seed's id is part of the path and the candidates come from the same library.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "music_server.h"

namespace tessara::routes::music::testing {
namespace {

using core::Json;

std::vector<std::int64_t> ids_of(const Json& tracks) {
  std::vector<std::int64_t> out;
  for (const auto& t : tracks) out.push_back(t["id"].get<std::int64_t>());
  return out;
}

TEST(MusicRelated, PicksByScoreWhilePassingOverTheLastTwoArtists) {
  auto s = music_server();
  const auto& lib = s->primary();
  const auto al = add_album(lib, {});
  // Three different separators still give three genres, and matching ignores case. A shared genre
  // counts 10 and a year at most 5 away adds 2, so the number in a variable's name is its score:
  // a22 shares two genres and lies 5 years off, while a20 at 6 years gets no bonus.
  const auto seed = add_track(lib, {.album_id = al, .artist = "Seed", .genre = "g1; g2 | g3", .year = 2000});
  const auto a30 = add_track(lib, {.album_id = al, .artist = "A", .genre = "G1/g2/g3"});
  const auto a22 = add_track(lib, {.album_id = al, .artist = "a", .genre = "g1,g2", .year = 2005});
  const auto a20 = add_track(lib, {.album_id = al, .artist = "A", .genre = "g2;g3", .year = 2006});
  const auto b12 = add_track(lib, {.album_id = al, .artist = "B", .genre = "g1", .year = 1995});
  const auto c10 = add_track(lib, {.album_id = al, .artist = "C", .genre = "g3", .year = 1994});
  add_track(lib, {.album_id = al, .artist = "D", .genre = "Rock & Roll"});
  add_track(lib, {.album_id = al, .artist = "Seed", .genre = "g1", .available = false});
  for (int round = 0; round < 3; ++round) {
    Reply r = s->get("/api/music/tracks/" + std::to_string(seed) + "/related");
    ASSERT_EQ(r.status, 200u) << r.body;
    Json j = r.json();
    EXPECT_TRUE(j["reason"].is_null());
    EXPECT_EQ(j["seed_track_id"], seed);
    // Score alone would give 30, 22, 20, 12, 10. After a30, artist A is passed over for b12 and
    // then c10; by then A is no longer among the last two, so a22 follows, and a20 comes last
    // because nothing else is left. "A" and "a" count as one artist.
    EXPECT_EQ(ids_of(j["tracks"]), (std::vector<std::int64_t>{a30, b12, c10, a22, a20}));
    EXPECT_EQ(j["tracks"][0]["library_id"], s->primary_uuid());
    EXPECT_EQ(j["tracks"][0]["genre"], "G1/g2/g3");
  }
  // Excluding a track of A costs A's other tracks 5 each (17 and 15); the excluded one never comes back.
  Reply r = s->get("/api/music/tracks/" + std::to_string(seed) + "/related?exclude_ids=" + std::to_string(a30) +
                   ",%20abc,,-2&limit=3");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(ids_of(r.json()["tracks"]), (std::vector<std::int64_t>{a22, b12, c10}));
}

TEST(MusicRelated, LimitsExclusionsAndTheReasonWhenNothingRelates) {
  auto s = music_server();
  const auto& lib = s->primary();
  const auto al = add_album(lib, {});
  const auto seed = add_track(lib, {.album_id = al, .artist = "Unknown Artist", .genre = "Pop"});
  std::vector<std::int64_t> others;
  // With 120 candidates, more than the ceiling of 100, the sizes below show the limit at work and
  // not a shortage of rows: 0 is raised to 1, 500 is cut to 100, and %2B7 decodes to +7, which
  // reads as 7.
  for (int i = 0; i < 120; ++i) others.push_back(add_track(lib, {.album_id = al, .artist = "Unknown Artist", .genre = "pop"}));
  const std::string base = "/api/music/tracks/" + std::to_string(seed) + "/related";
  for (const auto& [query, n] : std::vector<std::pair<std::string, std::size_t>>{{"", 20}, {"?limit=0", 1}, {"?limit=500", 100}, {"?limit=%2B7", 7}})
  {
    Reply r = s->get(base + query);
    ASSERT_EQ(r.status, 200u) << query << " " << r.body;
    EXPECT_EQ(r.json()["tracks"].size(), n) << query;
  }

  const std::string excluded = std::to_string(others[0]) + ",%20" + std::to_string(others[1]) + ",abc,," + std::to_string(seed);
  // One answer holds 100 of the 118 tracks left, so the ids of three answers are pooled before
  // looking for the excluded ones.
  std::set<std::int64_t> seen;
  for (int i = 0; i < 3; ++i)
    for (auto id : ids_of(s->get(base + "?limit=100&exclude_ids=" + excluded).json()["tracks"])) seen.insert(id);
  EXPECT_FALSE(seen.contains(others[0]));
  EXPECT_FALSE(seen.contains(others[1]));
  EXPECT_FALSE(seen.contains(seed));

  // "Unknown Artist" relates to nobody through the artist; no shared genre leaves nothing.
  const auto lone = add_track(lib, {.album_id = al, .artist = "Unknown Artist"});
  Reply r = s->get("/api/music/tracks/" + std::to_string(lone) + "/related");
  EXPECT_EQ(r.body, R"({"reason":"No further related tracks in this library","seed_track_id":)" + std::to_string(lone) +
                        R"(,"tracks":[]})");
  const auto hidden = add_track(lib, {.album_id = al, .genre = "pop", .available = false});
  EXPECT_EQ(s->get("/api/music/tracks/" + std::to_string(hidden) + "/related").detail(), "Track not found");
}

}  // namespace
}  // namespace tessara::routes::music::testing
