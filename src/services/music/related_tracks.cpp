/*
 * Finds tracks related to a seed and answers with the best of them as JSON. related_tracks loads
 * the seed, walks the candidate rows once, and keeps those that share its artist or a genre while
 * counting excluded tracks per artist. Scoring waits until that walk is over, pick_related then
 * orders and spaces the result, and the chosen ids are read again as full track objects. Light
 * rows, counts and scored rows all point into one map of lower-cased artist names, so that map
 * must outlive them.
 */
#include "services/music/related_tracks.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <unordered_map>

#include "services/metadata/text_decode.h"
#include "services/music/music_catalogue.h"

namespace tessara::services::music {

namespace {

constexpr std::string_view kUnknownArtistLower = "unknown artist";

// std::from_chars takes a minus but no plus, so one plus is removed by hand: "+7" gives 7, while
// "+" and "+-7" give nothing. The number must fill the whole text and fit in 64 bits, so "12a"
// gives nothing too.
std::optional<std::int64_t> parse_signed(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Both texts must already be lower-cased. The placeholder name is no shared artist: two tracks
// that carry it can be related by genre only.
bool is_same_artist(const RelatedSeed& seed, std::string_view artist) {
  return artist != kUnknownArtistLower && artist == seed.artist;
}

// Repeated words count once because the tokens form a set: "Rock, rock; Jazz" against a seed with
// only "rock" gives 1.
std::int64_t shared_genres(const RelatedSeed& seed, std::string_view genre) {
  std::int64_t shared = 0;
  for (const auto& token : genre_tokens(genre)) shared += seed.genres.contains(token) ? 1 : 0;
  return shared;
}

// Maps keyed by text that accept a string_view for lookups.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// One generator per thread, seeded on first use, so concurrent requests need no lock around it.
std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

}  // namespace

std::set<std::string> genre_tokens(std::string_view genre) {
  std::set<std::string> out;
  std::size_t start = 0;
  // With <= an empty text or a trailing separator yields one last empty piece, which is dropped;
  // start then passes the size and the loop ends. "Rock/ Jazz;" gives "jazz" and "rock".
  while (start <= genre.size()) {
    std::size_t end = genre.find_first_of(",/;|", start);
    if (end == std::string_view::npos) end = genre.size();
    const std::string_view piece = trim_unicode(genre.substr(start, end - start));
    if (!piece.empty()) out.insert(unicode_lower(piece));
    start = end + 1;
  }
  return out;
}

std::set<std::int64_t> parse_exclude_ids(std::string_view text) {
  std::set<std::int64_t> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    // A piece that is no number is skipped without failing the list: "5, x,+7,5" gives 5 and 7.
    if (auto id = parse_signed(trim_unicode(text.substr(start, end - start)))) out.insert(*id);
    start = end + 1;
  }
  return out;
}

std::uint64_t related_limit(std::optional<std::uint64_t> limit) {
  if (!limit) return kDefaultRelatedLimit;
  return std::clamp<std::uint64_t>(*limit, 1, kMaxRelatedLimit);
}

// Two shared genres, the same artist, years 1994 and 1999 and one excluded track by that artist
// give 20 + 5 + 2 - 5 = 22. A score may fall below zero and still count: artist alone with two
// excluded tracks gives 5 - 10 = -5.
std::optional<std::int64_t> related_score(bool same_artist, std::int64_t shared_genres,
                                          std::optional<std::int64_t> seed_year, std::optional<std::int64_t> year,
                                          std::int64_t artist_penalty) {
  if (shared_genres == 0 && !same_artist) return std::nullopt;
  std::int64_t score = 10 * shared_genres;
  if (same_artist) score += 5;
  if (seed_year && year) {
    const std::int64_t a = *seed_year, b = *year;
    if ((a > b ? a - b : b - a) < 6) score += 2;
  }
  return score - 5 * artist_penalty;
}

std::optional<std::int64_t> score_related_candidate(const RelatedSeed& seed, const RelatedRow& candidate,
                                                    const std::set<std::int64_t>& excluded,
                                                    std::int64_t artist_penalty) {
  if (excluded.contains(candidate.id)) return std::nullopt;
  return related_score(is_same_artist(seed, candidate.artist), shared_genres(seed, candidate.genre.value_or("")),
                       seed.year, candidate.year, artist_penalty);
}

// Scores A 30, A 25, B 20, C 10 come out as A 30, B 20, C 10, A 25: the second A waits until A is
// no longer among the last two artists picked.
std::vector<ScoredRow> pick_related(std::vector<ScoredRow> scored, std::size_t limit, std::mt19937_64& rng) {
  std::shuffle(scored.begin(), scored.end(), rng);
  // Stability keeps the shuffled order among equal scores; that is where ties get their random
  // order.
  std::stable_sort(scored.begin(), scored.end(), [](const ScoredRow& a, const ScoredRow& b) { return a.score > b.score; });
  std::vector<ScoredRow> picks;
  std::vector<std::string_view> recent;
  while (picks.size() < limit && !scored.empty()) {
    // The best remaining row is the fallback when every row left belongs to a recent artist, so
    // the list still fills up to the limit.
    auto it = scored.begin();
    if (!recent.empty()) {
      auto other = std::find_if(scored.begin(), scored.end(), [&](const ScoredRow& r) {
        return std::find(recent.begin(), recent.end(), r.artist) == recent.end();
      });
      if (other != scored.end()) it = other;
    }
    recent.push_back(it->artist);
    if (recent.size() > 2) recent.erase(recent.begin());
    // Copy the row before the erase, which invalidates `it`. The view in `recent` stays good
    // because its text lives outside `scored`.
    picks.push_back(*it);
    scored.erase(it);
  }
  return picks;
}

core::Json related_tracks(const db::LibraryContext& library, std::int64_t seed_id, std::optional<std::uint64_t> limit,
                          const std::optional<std::string>& exclude_ids, std::string_view visible_folders) {
  const core::Json seed_track = fetch_music_track(library, seed_id, visible_folders);
  const std::set<std::int64_t> excluded = exclude_ids ? parse_exclude_ids(*exclude_ids) : std::set<std::int64_t>{};

  RelatedSeed seed;
  // Lower-cased with the same function as the candidates, since artists and genres are compared by
  // plain equality.
  seed.artist = unicode_lower(seed_track["artist"].get<std::string>());
  if (seed_track["genre"].is_string()) seed.genres = genre_tokens(seed_track["genre"].get<std::string>());
  if (seed_track["year"].is_number_integer()) seed.year = seed_track["year"].get<std::int64_t>();

  // Every available track is read, but artists and genres repeat: each distinct text is
  // lower-cased and split once.
  TextMap<std::string> lowered;
  // Keyed by the raw genre text and valid for this seed only, so it must not outlive the call.
  TextMap<std::int64_t> shared_for;
  // The returned reference stays valid while the map grows: a rehash of std::unordered_map does
  // not move its elements. Light rows and counts depend on this.
  auto lower_of = [&](std::string_view raw) -> const std::string& {
    auto it = lowered.find(raw);
    if (it == lowered.end()) it = lowered.emplace(std::string(raw), unicode_lower(raw)).first;
    return it->second;
  };
  auto shared_of = [&](std::string_view genre) {
    auto it = shared_for.find(genre);
    if (it == shared_for.end()) it = shared_for.emplace(std::string(genre), shared_genres(seed, genre)).first;
    return it->second;
  };
  // Only candidates that can score are kept; excluded ones count against their artist.
  struct Light {
    std::int64_t id;
    const std::string* artist;
    std::int64_t shared;
    std::optional<std::int64_t> year;
  };
  std::unordered_map<std::string_view, std::int64_t> artist_counts;
  std::vector<Light> rows;
  rows.reserve(4096);
  auto conn = library.pool.get();
  {
    // The folder condition begins with " AND" or is empty, so it has to follow an existing WHERE.
    // The seed is left out here, so its id in the exclude list adds no penalty.
    auto st = conn->prepare_cached(
        "SELECT t.id, t.artist, t.genre, t.year FROM music_tracks t JOIN music_albums a ON a.id = t.album_id "
        "WHERE t.is_available = 1 AND t.id != ?1" +
        visible_folder_condition("t.directory_id", visible_folders));
    st.bind(1, seed_id);
    while (st.step()) {
      const std::int64_t id = st.get<std::int64_t>(0);
      const std::string& artist = lower_of(st.column_type(1) == db::ColumnType::Text ? st.text_view(1) : std::string_view());
      if (!excluded.empty() && excluded.contains(id)) {
        // Counted before the relevance test below, so an excluded track weighs on its artist even
        // if it shares nothing with the seed.
        ++artist_counts[artist];
        continue;
      }
      const std::int64_t shared = st.column_type(2) == db::ColumnType::Text ? shared_of(st.text_view(2)) : 0;
      if (shared == 0 && !is_same_artist(seed, artist)) continue;
      Light r{id, &artist, shared, std::nullopt};
      if (st.column_type(3) == db::ColumnType::Integer) r.year = st.get<std::int64_t>(3);
      rows.push_back(r);
    }
  }

  std::vector<ScoredRow> scored;
  scored.reserve(rows.size());
  // A separate pass, because an excluded track may be read after a candidate by the same artist;
  // scoring during the walk would make the penalty depend on row order.
  for (const auto& r : rows) {
    auto count = artist_counts.find(*r.artist);
    auto score = related_score(is_same_artist(seed, *r.artist), r.shared, seed.year, r.year,
                               count == artist_counts.end() ? 0 : count->second);
    if (score) scored.push_back({*score, r.id, *r.artist});
  }
  const auto picks = pick_related(std::move(scored), related_limit(limit), thread_rng());

  core::Json tracks = core::Json::array();
  if (!picks.empty()) {
    std::string sql(kTrackSelect);
    sql += " WHERE t.id = ?1";
    auto st = conn->prepare_cached(sql);
    for (const auto& p : picks) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset. A pick
      // whose row is gone by now is left out, which is why the reason below tests `tracks` and not
      // `picks`.
      st.reset();
      st.bind(1, p.id);
      if (st.step()) tracks.push_back(music_track_json(st, library.uuid));
    }
  }
  core::Json out = core::Json::object();
  out["reason"] = tracks.empty() ? core::Json(std::string(kNoRelatedReason)) : core::Json(nullptr);
  out["seed_track_id"] = seed_id;
  out["tracks"] = std::move(tracks);
  return out;
}

}  // namespace tessara::services::music
