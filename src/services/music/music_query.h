#pragma once
// The query record every music route reads, and the track filter the paged lists build from it.
// The filter is pure: SQL made of fixed fragments, every value a bound parameter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace tessara::services::music {

struct MusicQuery {
  std::optional<std::string> library_id;
  std::optional<std::string> q;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> genre;
  std::optional<std::int64_t> year;
  std::optional<bool> favorites_only;
  std::optional<std::int64_t> directory_id;
  std::optional<std::int64_t> collection_id;
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> per_page;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> exclude_ids;
  // Set by the route, never read from the query string: see visible_folder_condition.
  std::string visible_folders;
};

// The folders a caller may see tracks of come as a subquery of watch_directories ids, made of
// fixed fragments by the server's one visibility rule; an empty one means every folder.
// " AND <column> IN (<visible_folders>)", or nothing for every folder.
std::string visible_folder_condition(std::string_view column, std::string_view visible_folders);

// " WHERE ..." with at least one condition, and the values of its "?" placeholders in order.
struct MusicFilter {
  std::string clause;
  std::vector<db::SqlValue> params;
};

// Conditions on tracks (`t`), their albums (`a`) and collection members (`ci`). In album mode the
// search looks at album title and artist only; everything else still tests track columns.
MusicFilter build_music_track_filter(const MusicQuery& query, bool album_mode);

inline constexpr std::int64_t kDefaultPerPage = 48;
inline constexpr std::int64_t kMaxPerPage = 200;

// The page a list answers: the values echoed, and the row offset, absent when it does not fit in
// 64 bits (such a page is empty).
struct MusicPage {
  std::int64_t page = 1;
  std::int64_t per_page = kDefaultPerPage;
  std::optional<std::int64_t> offset;
};
MusicPage music_page(const MusicQuery& query);

}  // namespace tessara::services::music
