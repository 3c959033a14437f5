#pragma once
// The tag vocabulary of a library (library.db's tags) as clients read and change it: names are
// normalised before they reach SQL, and callers who may not see the whole library get live counts
// over the directories they may see. All of it blocks.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "db/library.h"

namespace tessara::services {

inline constexpr std::array<std::string_view, 5> kTagCategories = {"general", "character", "copyright", "artist",
                                                                   "meta"};
bool is_tag_category(std::string_view category);

// Full Unicode lower-casing, then every U+0020 becomes "_" (other white space is kept).
std::string normalize_tag_name(std::string_view name);

// Tag id -> number of counted images carrying it; only tags carried at least once are present.
using TagCounts = std::unordered_map<std::int64_t, std::int64_t>;

// The live counts for a caller: nothing when the caller is unrestricted (no directory list) and
// the family lock is off; otherwise the images rated pg/pg13 (lock on) or of any rating (lock off)
// in the visible directories, summed over them. A directory whose database cannot be had or read
// is passed over without a report.
std::optional<TagCounts> visible_tag_counts(const db::LibraryContext& library,
                                            const std::optional<std::vector<std::int64_t>>& visible_directories,
                                            bool family_locked);

struct TagListParams {
  std::optional<std::string> q;
  std::optional<std::string> category;
  std::int64_t page = 1;
  std::int64_t per_page = 50;
  std::string sort = "count";
};
// {"page", "per_page", "tags", "total"}; BadRequest "Invalid category: {}". With live counts, only
// tags present in them are listed, showing the live numbers (ordering stays on the stored counts).
core::Json list_tags(db::Connection& conn, const TagListParams& params, const std::optional<TagCounts>& live);

// Prefix matches first, then matches inside the name, each by stored post_count; at most
// `limit` (clamped to 1..50). With live counts, only tags present in them.
core::Json autocomplete_tags(db::Connection& conn, std::string_view q, std::int64_t limit,
                             const std::optional<TagCounts>& live);

// {"category", "created_at", "id", "name", "post_count"}; NotFound "Tag not found".
core::Json get_tag(db::Connection& conn, std::string_view name);

// Sets the category (already checked) of the tag with the normalised name; NotFound "Tag not found".
core::Json update_tag_category(db::Connection& conn, std::string_view name, std::string_view category);

// {"by_category", "top_tags", "total"} from the stored counts.
core::Json tag_stats_overview(db::Connection& conn);

}  // namespace tessara::services
