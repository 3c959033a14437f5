#pragma once
// Related tracks for a seed track: candidates share genre words with the seed or its artist, gain
// a little for a close year, lose for the artists of excluded tracks; equals come in random order
// and the picks pass over the artists of the last two picks while another artist remains.
// Only light rows (id, artist, genre, year) are scored; track objects are built for the picks.
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "db/library.h"

namespace tessara::services::music {

inline constexpr std::string_view kNoRelatedReason = "No further related tracks in this library";
inline constexpr std::uint64_t kDefaultRelatedLimit = 20;
inline constexpr std::uint64_t kMaxRelatedLimit = 100;

// What scoring reads of a track. `artist` is already lower-cased.
struct RelatedRow {
  std::int64_t id = 0;
  std::string artist;
  std::optional<std::string> genre;
  std::optional<std::int64_t> year;
};

struct RelatedSeed {
  std::string artist;  // lower-cased
  std::set<std::string> genres;
  std::optional<std::int64_t> year;
};

// The text cut at ",", "/", ";" and "|", each piece trimmed and lower-cased; empty pieces dropped.
std::set<std::string> genre_tokens(std::string_view genre);
// The ids of a comma list: each piece trimmed and read as a signed decimal; others skipped.
std::set<std::int64_t> parse_exclude_ids(std::string_view text);
// Absent 20, 0 gives 1, at most 100.
std::uint64_t related_limit(std::optional<std::uint64_t> limit);

// The score from its parts, or nothing when the candidate shares neither genre nor artist.
std::optional<std::int64_t> related_score(bool same_artist, std::int64_t shared_genres,
                                          std::optional<std::int64_t> seed_year, std::optional<std::int64_t> year,
                                          std::int64_t artist_penalty);
// The candidate's score, or nothing when it is excluded or shares neither genre nor artist.
// `artist_penalty` is the number of excluded tracks by the candidate's artist.
std::optional<std::int64_t> score_related_candidate(const RelatedSeed& seed, const RelatedRow& candidate,
                                                    const std::set<std::int64_t>& excluded,
                                                    std::int64_t artist_penalty);

struct ScoredRow {
  std::int64_t score = 0;
  std::int64_t id = 0;
  std::string_view artist;  // lower-cased; the text outlives the row
};
// Shuffles with `rng`, orders by score (stable, highest first), then picks up to `limit`.
std::vector<ScoredRow> pick_related(std::vector<ScoredRow> scored, std::size_t limit, std::mt19937_64& rng);

// The whole answer {"reason","seed_track_id","tracks"}. NotFound "Track not found" for a seed
// that is not an available track.
// Seed and candidates come from `visible_folders` only (see visible_folder_condition).
core::Json related_tracks(const db::LibraryContext& library, std::int64_t seed_id, std::optional<std::uint64_t> limit,
                          const std::optional<std::string>& exclude_ids, std::string_view visible_folders = {});

}  // namespace tessara::services::music
