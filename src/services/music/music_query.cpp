/*
 * Turns a music query into SQL text with its bound values, and into page limits. The clause
 * expects the tracks as t and the albums as a in the statement it is added to, and its values must
 * be bound in the order they were collected.
 */
#include "services/music/music_query.h"

#include <algorithm>
#include <string_view>

#include "services/metadata/text_decode.h"

namespace tessara::services::music {

namespace {

// Text filters count only when they hold something.
const std::string* non_empty(const std::optional<std::string>& v) { return v && !v->empty() ? &*v : nullptr; }

}  // namespace

// An empty list means no restriction, not "no folders". The list goes into the SQL text as it
// stands, so it must already be a comma-separated list such as 3,7.
std::string visible_folder_condition(std::string_view column, std::string_view visible_folders) {
  if (visible_folders.empty()) return {};
  std::string out = " AND ";
  out.append(column).append(" IN (").append(visible_folders).append(")");
  return out;
}

MusicFilter build_music_track_filter(const MusicQuery& query, bool album_mode) {
  MusicFilter f;
  std::string clause = "t.is_available = 1" + visible_folder_condition("t.directory_id", query.visible_folders);
  // Holds views, so clause must stay unchanged until the conditions are joined at the end.
  std::vector<std::string_view> conditions{clause};
  // One value for each "?" of the condition just pushed; the two must stay in step, or later
  // values shift to the wrong place.
  auto add_text = [&](const std::string& v, int times) {
    for (int i = 0; i < times; ++i) f.params.emplace_back(v);
  };
  if (query.q) {
    const std::string_view trimmed = trim_unicode(*query.q);
    if (!trimmed.empty()) {
      std::string pattern = "%";
      pattern.append(trimmed);
      pattern += '%';
      if (album_mode) {
        conditions.push_back("(a.title LIKE ? OR a.artist LIKE ?)");
        add_text(pattern, 2);
      } else {
        conditions.push_back("(t.title LIKE ? OR t.artist LIKE ? OR a.title LIKE ?)");
        add_text(pattern, 3);
      }
    }
  }
  if (const std::string* artist = non_empty(query.artist)) {
    conditions.push_back("(t.artist = ? OR a.artist = ?)");
    add_text(*artist, 2);
  }
  if (const std::string* album = non_empty(query.album)) {
    conditions.push_back("a.title = ?");
    add_text(*album, 1);
  }
  if (const std::string* genre = non_empty(query.genre)) {
    conditions.push_back("(t.genre = ? OR a.genre = ?)");
    add_text(*genre, 2);
  }
  if (query.year) {
    conditions.push_back("(t.year = ? OR a.year = ?)");
    f.params.emplace_back(*query.year);
    f.params.emplace_back(*query.year);
  }
  if (query.favorites_only.value_or(false)) conditions.push_back("t.is_favorite = 1");
  if (query.directory_id) {
    conditions.push_back("t.directory_id = ?");
    f.params.emplace_back(*query.directory_id);
  }
  // A track matches as a member itself or through its album.
  if (query.collection_id) {
    conditions.push_back(
        "EXISTS (SELECT 1 FROM music_collection_items ci WHERE ci.collection_id = ?\n"
        "             AND ((ci.item_type = 'track' AND ci.item_id = t.id)\n"
        "               OR (ci.item_type = 'album' AND ci.item_id = a.id)))");
    f.params.emplace_back(*query.collection_id);
  }
  f.clause = " WHERE ";
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    if (i > 0) f.clause += " AND ";
    f.clause += conditions[i];
  }
  return f;
}

MusicPage music_page(const MusicQuery& query) {
  MusicPage p;
  // Page 0, a negative page or none at all becomes page 1.
  p.page = query.page && *query.page >= 2 ? *query.page : 1;
  p.per_page = query.per_page ? std::clamp<std::int64_t>(*query.per_page, 1, kMaxPerPage) : kDefaultPerPage;
  std::int64_t offset = 0;
  // Page 3 with 50 per page gives offset 100. When the product overflows, p.offset keeps its
  // initial value instead of a wrapped one.
  if (!__builtin_mul_overflow(p.per_page, p.page - 1, &offset)) p.offset = offset;
  return p;
}

}  // namespace tessara::services::music
