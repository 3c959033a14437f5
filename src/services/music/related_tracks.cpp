#include "services/music/related_tracks.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "services/metadata/text_decode.h"
#include "services/music/music_catalogue.h"

namespace tessara::services::music {

namespace {

constexpr std::string_view kUnknownArtistLower = "unknown artist";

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

std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// A column that is text, else the empty text (artist) or nothing (genre).
std::optional<std::string> text_or_none(const db::Statement& row, int col) {
  if (row.column_type(col) != db::ColumnType::Text) return std::nullopt;
  return row.get<std::string>(col);
}

}  // namespace

std::set<std::string> genre_tokens(std::string_view genre) {
  std::set<std::string> out;
  std::size_t start = 0;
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
    if (auto id = parse_signed(trim_unicode(text.substr(start, end - start)))) out.insert(*id);
    start = end + 1;
  }
  return out;
}

std::uint64_t related_limit(std::optional<std::uint64_t> limit) {
  if (!limit) return kDefaultRelatedLimit;
  return std::clamp<std::uint64_t>(*limit, 1, kMaxRelatedLimit);
}

std::optional<std::int64_t> score_related_candidate(const RelatedSeed& seed, const RelatedRow& candidate,
                                                    const std::set<std::int64_t>& excluded,
                                                    std::int64_t artist_penalty) {
  if (excluded.contains(candidate.id)) return std::nullopt;
  const bool same_artist = candidate.artist != kUnknownArtistLower && candidate.artist == seed.artist;
  std::int64_t shared = 0;
  for (const auto& token : genre_tokens(candidate.genre.value_or(""))) shared += seed.genres.contains(token) ? 1 : 0;
  if (shared == 0 && !same_artist) return std::nullopt;
  std::int64_t score = 10 * shared;
  if (same_artist) score += 5;
  if (seed.year && candidate.year) {
    const std::int64_t a = *seed.year, b = *candidate.year;
    if ((a > b ? a - b : b - a) < 6) score += 2;
  }
  return score - 5 * artist_penalty;
}

std::vector<ScoredRow> pick_related(std::vector<ScoredRow> scored, std::size_t limit, std::mt19937_64& rng) {
  std::shuffle(scored.begin(), scored.end(), rng);
  std::stable_sort(scored.begin(), scored.end(), [](const ScoredRow& a, const ScoredRow& b) { return a.score > b.score; });
  std::vector<ScoredRow> picks;
  std::vector<std::string> recent;
  while (picks.size() < limit && !scored.empty()) {
    auto it = scored.begin();
    if (!recent.empty()) {
      auto other = std::find_if(scored.begin(), scored.end(), [&](const ScoredRow& r) {
        return std::find(recent.begin(), recent.end(), r.artist) == recent.end();
      });
      if (other != scored.end()) it = other;
    }
    recent.push_back(it->artist);
    if (recent.size() > 2) recent.erase(recent.begin());
    picks.push_back(std::move(*it));
    scored.erase(it);
  }
  return picks;
}

core::Json related_tracks(const db::LibraryContext& library, std::int64_t seed_id, std::optional<std::uint64_t> limit,
                          const std::optional<std::string>& exclude_ids) {
  const core::Json seed_track = fetch_music_track(library, seed_id);
  const std::set<std::int64_t> excluded = exclude_ids ? parse_exclude_ids(*exclude_ids) : std::set<std::int64_t>{};

  auto conn = library.pool.get();
  std::vector<RelatedRow> rows;
  {
    auto st = conn->prepare_cached(
        "SELECT t.id, t.artist, t.genre, t.year FROM music_tracks t JOIN music_albums a ON a.id = t.album_id "
        "WHERE t.is_available = 1 AND t.id != ?1");
    st.bind(1, seed_id);
    while (st.step()) {
      RelatedRow r;
      r.id = st.get<std::int64_t>(0);
      r.artist = unicode_lower(text_or_none(st, 1).value_or(""));
      r.genre = text_or_none(st, 2);
      if (st.column_type(3) == db::ColumnType::Integer) r.year = st.get<std::int64_t>(3);
      rows.push_back(std::move(r));
    }
  }

  std::map<std::string, std::int64_t> artist_counts;
  if (!excluded.empty()) {
    for (const auto& r : rows)
      if (excluded.contains(r.id)) ++artist_counts[r.artist];
  }
  RelatedSeed seed;
  seed.artist = unicode_lower(seed_track["artist"].get<std::string>());
  if (seed_track["genre"].is_string()) seed.genres = genre_tokens(seed_track["genre"].get<std::string>());
  if (seed_track["year"].is_number_integer()) seed.year = seed_track["year"].get<std::int64_t>();

  std::vector<ScoredRow> scored;
  for (auto& r : rows) {
    auto count = artist_counts.find(r.artist);
    auto score = score_related_candidate(seed, r, excluded, count == artist_counts.end() ? 0 : count->second);
    if (score) scored.push_back({*score, r.id, std::move(r.artist)});
  }
  const auto picks = pick_related(std::move(scored), related_limit(limit), thread_rng());

  core::Json tracks = core::Json::array();
  if (!picks.empty()) {
    std::string sql(kTrackSelect);
    sql += " WHERE t.id = ?1";
    auto st = conn->prepare_cached(sql);
    for (const auto& p : picks) {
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
