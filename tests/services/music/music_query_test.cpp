/*
 * Checks the pure parts of music queries and recommendations, without a database. The query tests
 * compare the generated SQL condition, its parameters and the page arithmetic with exact values.
 * The related-track tests follow the steps of a recommendation: splitting genres, reading the
 * excluded ids, scoring a candidate against a seed and picking from the scored rows.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "services/music/music_query.h"
#include "services/music/related_tracks.h"

namespace tessara::services::music {
namespace {

// Turns the parameters into text with their type in front, so that lists compare easily and the
// number 9 stays distinct from the string "9".
std::vector<std::string> param_texts(const MusicFilter& f) {
  std::vector<std::string> out;
  for (const auto& v : f.params) {
    if (auto* s = std::get_if<std::string>(&v)) out.push_back("s:" + *s);
    else out.push_back("i:" + std::to_string(std::get<std::int64_t>(v)));
  }
  return out;
}

// The placeholders are bound by position, so the parameters must follow the order of the
// conditions, with a value repeated for each "?" that uses it. Clause and parameters are therefore
// compared together.
TEST(MusicTrackFilter, ConditionsAndParametersInTheirFixedOrder) {
  struct Case {
    const char* name;
    MusicQuery query;
    bool album_mode;
    std::string clause;
    std::vector<std::string> params;
  };
  MusicQuery combined;
  // The two texts are treated differently: the search text is trimmed, giving %abc%, while the
  // artist is matched exactly and keeps its leading space.
  combined.q = " abc ";
  combined.artist = " Ann";
  combined.year = 1999;
  combined.favorites_only = true;
  MusicQuery blanks;
  // Includes an ideographic space, so blank search text is judged by Unicode white space and not
  // just ASCII.
  blanks.q = " \t\u3000";
  blanks.artist = "";
  blanks.album = "";
  blanks.genre = "";
  blanks.favorites_only = false;
  MusicQuery wildcard;
  // The percent sign goes into the pattern as it is, giving %50%%.
  wildcard.q = "50%";
  wildcard.album = "A";
  wildcard.genre = "Rock";
  wildcard.directory_id = 4;
  wildcard.collection_id = 9;
  const std::string collection =
      "EXISTS (SELECT 1 FROM music_collection_items ci WHERE ci.collection_id = ?\n"
      "             AND ((ci.item_type = 'track' AND ci.item_id = t.id)\n"
      "               OR (ci.item_type = 'album' AND ci.item_id = a.id)))";
  // Album mode leaves the track title out of the text search, so the same query has two LIKE
  // parameters instead of three.
  const std::vector<Case> cases = {
      {"nothing", {}, false, " WHERE t.is_available = 1", {}},
      {"blanks add nothing", blanks, false, " WHERE t.is_available = 1", {}},
      {"tracks", combined, false,
       " WHERE t.is_available = 1 AND (t.title LIKE ? OR t.artist LIKE ? OR a.title LIKE ?) AND (t.artist = ? OR "
       "a.artist = ?) AND (t.year = ? OR a.year = ?) AND t.is_favorite = 1",
       {"s:%abc%", "s:%abc%", "s:%abc%", "s: Ann", "s: Ann", "i:1999", "i:1999"}},
      {"albums", combined, true,
       " WHERE t.is_available = 1 AND (a.title LIKE ? OR a.artist LIKE ?) AND (t.artist = ? OR a.artist = ?) AND "
       "(t.year = ? OR a.year = ?) AND t.is_favorite = 1",
       {"s:%abc%", "s:%abc%", "s: Ann", "s: Ann", "i:1999", "i:1999"}},
      {"the rest", wildcard, false,
       " WHERE t.is_available = 1 AND (t.title LIKE ? OR t.artist LIKE ? OR a.title LIKE ?) AND a.title = ? AND "
       "(t.genre = ? OR a.genre = ?) AND t.directory_id = ? AND " + collection,
       {"s:%50%%", "s:%50%%", "s:%50%%", "s:A", "s:Rock", "s:Rock", "i:4", "i:9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MusicFilter f = build_music_track_filter(c.query, c.album_mode);
    EXPECT_EQ(f.clause, c.clause);
    EXPECT_EQ(param_texts(f), c.params);
  }
}

TEST(MusicPage, ClampsAndChecksTheOffset) {
  struct Case {
    std::optional<std::int64_t> page, per_page;
    std::int64_t want_page, want_per_page;
    std::optional<std::int64_t> offset;
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // The offset is (page - 1) * per_page, so page 3 of 10 gives 20. The page has no upper bound, so
  // the product can overflow. Page max / 200 + 1 still fits, with offset 9223372036854775800, but
  // the next page would pass the maximum by 193 and gets no offset.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 1, 48, 0},
      {0, 0, 1, 1, 0},
      {-5, 1000, 1, 200, 0},
      {3, 10, 3, 10, 20},
      {max, 200, max, 200, std::nullopt},
      {max / 200 + 1, 200, max / 200 + 1, 200, (max / 200) * 200},
      {max / 200 + 2, 200, max / 200 + 2, 200, std::nullopt},
  };
  for (const auto& c : cases) {
    MusicQuery q;
    q.page = c.page;
    q.per_page = c.per_page;
    const MusicPage p = music_page(q);
    EXPECT_EQ(p.page, c.want_page);
    EXPECT_EQ(p.per_page, c.want_per_page);
    EXPECT_EQ(p.offset, c.offset);
  }
}

TEST(RelatedTracks, GenreTokensExcludeIdsAndLimit) {
  EXPECT_EQ(genre_tokens("Rock; Pop"), (std::set<std::string>{"pop", "rock"}));
  // Empty parts vanish, and the second "rock" merges with the first because the result is a
  // lower-cased set.
  EXPECT_EQ(genre_tokens(" pop/ROCK |rock,, ;"), (std::set<std::string>{"pop", "rock"}));
  EXPECT_EQ(genre_tokens("Rock & Roll"), (std::set<std::string>{"rock & roll"}));
  EXPECT_EQ(genre_tokens("\u00C9LECTRO\u00A0"), (std::set<std::string>{"\u00E9lectro"}));
  EXPECT_TRUE(genre_tokens("").empty());

  EXPECT_EQ(parse_exclude_ids("3, 7,abc,,-2"), (std::set<std::int64_t>{-2, 3, 7}));
  // An entry counts only if the whole of it is a number in range; "1 2", a lone sign and the
  // overflowing value are skipped without spoiling the rest.
  EXPECT_EQ(parse_exclude_ids("+5,99999999999999999999, 1 2,-,+"), (std::set<std::int64_t>{5}));

  EXPECT_EQ(related_limit(std::nullopt), 20u);
  EXPECT_EQ(related_limit(0), 1u);
  EXPECT_EQ(related_limit(7), 7u);
  EXPECT_EQ(related_limit(500), 100u);
}

TEST(RelatedTracks, WorkedScores) {
  RelatedSeed seed{"ann", genre_tokens("Rock; Pop; Jazz"), 2000};
  const std::set<std::int64_t> none;
  // Two shared genres, another artist, three years apart.
  EXPECT_EQ(score_related_candidate(seed, {1, "bob", "pop/rock", 2003}, none, 0), 22);
  // The seed's artist, no shared genre, no year; then with two excluded tracks of that artist.
  EXPECT_EQ(score_related_candidate(seed, {2, "ann", "Metal", std::nullopt}, none, 0), 5);
  // The two excluded tracks take 10 from the 5 for the artist. A negative score still counts as a
  // candidate; being dropped is shown by no value.
  EXPECT_EQ(score_related_candidate(seed, {2, "ann", "Metal", std::nullopt}, {8, 9}, 2), -5);
  // Neither genre nor artist shared, or excluded: dropped.
  EXPECT_EQ(score_related_candidate(seed, {3, "bob", "Rock & Roll", 2000}, none, 0), std::nullopt);
  // Would score 12 for genre and year, but its own id is in the excluded set.
  EXPECT_EQ(score_related_candidate(seed, {4, "bob", "rock", 2000}, {4}, 0), std::nullopt);
  // The year bonus reaches five years either side.
  for (auto [year, bonus] : std::vector<std::pair<std::int64_t, std::int64_t>>{{1994, 0}, {1995, 2}, {2005, 2}, {2006, 0}})
    EXPECT_EQ(score_related_candidate(seed, {5, "bob", "jazz", year}, none, 0), 10 + bonus) << year;
  // "Unknown Artist" is nobody's artist.
  RelatedSeed unknown{"unknown artist", {}, std::nullopt};
  EXPECT_EQ(score_related_candidate(unknown, {6, "unknown artist", "rock", 1}, none, 0), std::nullopt);
}

TEST(RelatedTracks, PicksPassOverTheLastTwoArtists) {
  std::mt19937_64 rng(42);
  const std::vector<ScoredRow> scored = {{20, 3, "a"}, {5, 5, "c"}, {30, 1, "a"}, {10, 4, "b"}, {25, 2, "a"}};
  std::vector<std::int64_t> ids;
  for (const auto& p : pick_related(scored, 10, rng)) ids.push_back(p.id);
  // By score the order is 1, 2, 3, 4, 5. After 1 by "a" the other two by "a" are passed over, so 4
  // by "b" and 5 by "c" come next. Then "a" is no longer among the last two artists and 2 follows.
  // Only 3 is left, and it is taken although "a" has just been picked.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 4, 5, 2, 3}));
  EXPECT_EQ(pick_related(scored, 2, rng).size(), 2u);
  EXPECT_TRUE(pick_related({}, 5, rng).empty());
}

}  // namespace
}  // namespace tessara::services::music
