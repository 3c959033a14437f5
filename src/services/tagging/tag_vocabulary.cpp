/*
 * Answers tag queries from library.db as JSON and works out live counts for callers with a
 * restricted view. For such a caller visible_tag_counts runs first, and its map goes into
 * list_tags or autocomplete_tags, where it limits the result to tags found in it. No map means no
 * restriction, while an empty map means that nothing is visible, so the two must not be confused.
 * Names given by clients pass through normalize_tag_name before they are bound.
 */
#include "services/tagging/tag_vocabulary.h"

#include <algorithm>
#include <exception>

#include <fmt/core.h>

#include "core/app_error.h"
#include "core/parallel.h"
#include "db/directory_db.h"
#include "services/metadata/text_decode.h"

namespace tessara::services {
namespace {

// "id IN (1,2,3)": the ids go into the statement text; they are integers of our own map.
std::string id_list(const TagCounts& counts) {
  // {7: 2, 9: 1} gives "7,9" or "9,7", as the map has no order. An empty map gives an empty
  // string, so both callers return before they get here with one.
  std::string out;
  for (const auto& [id, n] : counts) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

// Brings a live count to the same width as the stored post_count, which is read as int.
std::int32_t as_i32(std::int64_t v) { return static_cast<std::int32_t>(v); }

}  // namespace

bool is_tag_category(std::string_view category) {
  return std::find(kTagCategories.begin(), kTagCategories.end(), category) != kTagCategories.end();
}

// "Blue Sky" becomes "blue_sky". Lookups compare with the stored name exactly, so both sides must
// have gone through the same steps.
std::string normalize_tag_name(std::string_view name) {
  std::string out = unicode_lower(name);
  std::replace(out.begin(), out.end(), ' ', '_');
  return out;
}

std::optional<TagCounts> visible_tag_counts(const db::LibraryContext& library,
                                            const std::optional<std::vector<std::int64_t>>& visible_directories,
                                            bool family_locked) {
  // Without a map the callers use the stored counts and add no id filter.
  if (!visible_directories && !family_locked) return std::nullopt;
  const std::vector<std::int64_t> directories =
      visible_directories ? *visible_directories : db::list_directory_db_ids(library.directory_dbs.directories());
  // With the lock off the list still names five ratings, so an image whose rating is NULL or
  // something else is not counted in either case.
  const std::string ratings = family_locked ? "'pg','pg13'" : "'pg','pg13','r','x','xxx'";
  // DISTINCT counts an image once per tag even if it is linked twice, and the inner join drops
  // links whose image row is gone.
  const std::string sql =
      "SELECT it.tag_id, COUNT(DISTINCT it.image_id) FROM image_tags it INNER JOIN images i ON i.id = it.image_id "
      "WHERE i.rating IN (" + ratings + ") GROUP BY it.tag_id";
  // The directories are counted side by side, each into its own map, and summed afterwards.
  std::vector<TagCounts> partial(directories.size());
  // Each call writes to its own partial[i], and the vector is sized beforehand and never grows, so
  // the workers need no lock. Exceptions end inside the call, which keeps one bad directory from
  // spoiling the others.
  auto count_directory = [&](std::size_t i) {
    const std::int64_t directory_id = directories[i];
    // A directory without a database file has nothing to count; never create one from a read.
    if (!db::directory_db_exists(library.directory_dbs.directories(), directory_id)) return;
    try {
      db::DbPool pool = db::directory_db_pool(library.directory_dbs, directory_id);
      auto conn = pool.get();
      auto st = conn->prepare_cached(sql);
      while (st.step()) {
        try {
          partial[i][st.get<std::int64_t>(0)] += st.get<std::int64_t>(1);
        } catch (const db::DbError&) {
          // A row that cannot be read counts for nothing.
        }
      }
    } catch (const std::exception&) {
      // The directories that answered make up the count.
    }
  };
  core::run_indexed(directories.size(), core::directory_read_workers(), count_directory);
  TagCounts counts;
  // A tag with 3 images in one directory and 2 in another ends up with 5.
  for (const TagCounts& part : partial)
    for (const auto& [tag_id, n] : part) counts[tag_id] += n;
  return counts;
}

core::Json list_tags(db::Connection& conn, const TagListParams& p, const std::optional<TagCounts>& live) {
  std::vector<std::string> conditions;
  std::vector<std::string> params;
  if (p.q) {
    // Built piece by piece: GCC 12 misreads `"%" + std::string(...)` once inlined (-Wrestrict).
    std::string pattern = "%";
    pattern += normalize_tag_name(*p.q);
    pattern += '%';
    // The pattern has to be pushed first, because its condition names ?1 outright.
    params.push_back(std::move(pattern));
    conditions.push_back("name LIKE ?1");
  }
  if (p.category) {
    if (!is_tag_category(*p.category)) throw core::AppError::bad_request("Invalid category: " + *p.category);
    params.push_back(*p.category);
    // The number is taken after the push: ?2 when there is a search text, ?1 when there is none.
    conditions.push_back(fmt::format("category = ?{}", params.size()));
  }
  const std::int64_t page = std::max<std::int64_t>(p.page, 1);
  const std::int64_t per_page = std::clamp<std::int64_t>(p.per_page, 1, 200);
  core::Json out = core::Json::object();
  out["page"] = page;
  out["per_page"] = per_page;
  if (live) {
    // Answered without SQL, in the same shape as an ordinary page; page and per_page are already
    // set.
    if (live->empty()) {
      out["tags"] = core::Json::array();
      out["total"] = 0;
      return out;
    }
    conditions.push_back("id IN (" + id_list(*live) + ")");
  }
  std::string where;
  for (const std::string& c : conditions) where += (where.empty() ? "WHERE " : " AND ") + c;
  // Any sort value other than "name" and "newest" falls back to the count order.
  const char* order = p.sort == "name" ? "ORDER BY name ASC" : p.sort == "newest" ? "ORDER BY created_at DESC"
                                                                                   : "ORDER BY post_count DESC";

  // The total uses the same conditions and parameters as the page query but no LIMIT, so it covers
  // all pages. The live ids sit in the statement text and take no parameter slot.
  auto count = conn.prepare("SELECT COUNT(*) FROM tags " + where);
  for (std::size_t i = 0; i < params.size(); ++i) count.bind(static_cast<int>(i + 1), params[i]);
  count.step();
  out["total"] = count.get<std::int64_t>(0);

  // LIMIT and OFFSET come after the filter parameters: with a search text and a category n is 2,
  // so they are ?3 and ?4. Page 3 at 50 per page binds 50 and 100.
  const int n = static_cast<int>(params.size());
  auto rows = conn.prepare(fmt::format("SELECT id, name, category, post_count FROM tags {} {} LIMIT ?{} OFFSET ?{}",
                                       where, order, n + 1, n + 2));
  for (int i = 0; i < n; ++i) rows.bind(i + 1, params[static_cast<std::size_t>(i)]);
  // Far pages saturate instead of overflowing: they are past the end either way.
  const std::int64_t offset = page - 1 > INT64_MAX / per_page ? INT64_MAX : (page - 1) * per_page;
  rows.bind(n + 1, per_page).bind(n + 2, offset);
  core::Json tags = core::Json::array();
  while (rows.step()) {
    const auto id = rows.get<std::int64_t>(0);
    core::Json t = core::Json::object();
    t["category"] = rows.get<std::string>(2);
    t["id"] = id;
    t["name"] = rows.get<std::string>(1);
    if (live) {
      // The id filter lets through only ids that are in the map; the 0 is merely a fallback that
      // avoids reading past the end.
      auto it = live->find(id);
      t["post_count"] = as_i32(it == live->end() ? 0 : it->second);
    } else {
      t["post_count"] = rows.get<int>(3);
    }
    tags.push_back(std::move(t));
  }
  out["tags"] = std::move(tags);
  return out;
}

core::Json autocomplete_tags(db::Connection& conn, std::string_view q, std::int64_t limit,
                             const std::optional<TagCounts>& live) {
  if (live && live->empty()) return core::Json::array();
  const std::string filter = live ? " AND id IN (" + id_list(*live) + ")" : std::string();
  const std::string t = normalize_tag_name(q);
  // For "cat", ?1 is "cat%" and ?2 is "%cat%". UNION ALL does not remove duplicates, so the second
  // half excludes what ?1 matches; without that "cat_ears" would appear twice. The live filter has
  // to stand in both halves.
  auto st = conn.prepare(
      "SELECT name, category, post_count FROM (\n"
      "  SELECT name, category, post_count, 0 AS priority\n"
      "  FROM tags WHERE name LIKE ?1" + filter + "\n"
      "  UNION ALL\n"
      "  SELECT name, category, post_count, 1 AS priority\n"
      "  FROM tags WHERE name LIKE ?2 AND name NOT LIKE ?1" + filter + "\n"
      ") ORDER BY priority, post_count DESC LIMIT ?3");
  st.bind(1, t + "%").bind(2, "%" + t + "%").bind(3, std::clamp<std::int64_t>(limit, 1, 50));
  core::Json out = core::Json::array();
  while (st.step()) {
    core::Json s = core::Json::object();
    s["category"] = st.get<std::string>(1);
    s["name"] = st.get<std::string>(0);
    s["post_count"] = st.get<int>(2);
    out.push_back(std::move(s));
  }
  return out;
}

core::Json get_tag(db::Connection& conn, std::string_view name) {
  auto st = conn.prepare_cached("SELECT id, name, category, post_count, created_at FROM tags WHERE name = ?1");
  st.bind(1, normalize_tag_name(name));
  if (!st.step()) throw core::AppError::not_found("Tag not found");
  core::Json t = core::Json::object();
  t["category"] = st.get<std::string>(2);
  // created_at may be NULL in the table and then goes out as JSON null, so the key is present
  // either way.
  const auto created = st.get<std::optional<std::string>>(4);
  t["created_at"] = created ? core::Json(*created) : core::Json(nullptr);
  t["id"] = st.get<std::int64_t>(0);
  t["name"] = st.get<std::string>(1);
  t["post_count"] = st.get<int>(3);
  return t;
}

core::Json update_tag_category(db::Connection& conn, std::string_view name, std::string_view category) {
  const std::string normalized = normalize_tag_name(name);
  // SQLite counts a matched row as changed even if the value stays the same, so 0 means there is
  // no such tag, not that the category was already set.
  if (conn.execute("UPDATE tags SET category = ?1 WHERE name = ?2", category, normalized) == 0)
    throw core::AppError::not_found("Tag not found");
  core::Json out = core::Json::object();
  out["category"] = std::string(category);
  out["name"] = normalized;
  return out;
}

core::Json tag_stats_overview(db::Connection& conn) {
  core::Json out = core::Json::object();
  out["total"] = conn.query_one<std::int64_t>("SELECT COUNT(*) FROM tags");
  core::Json by_category = core::Json::object();
  {
    auto st = conn.prepare("SELECT category, COUNT(*) FROM tags GROUP BY category");
    while (st.step()) {
      try {
        // The category is the group key, so plain assignment is enough. A row that cannot be read
        // is left out here but still counts in "total".
        by_category[st.get<std::string>(0)] = st.get<std::int64_t>(1);
      } catch (const db::DbError&) {
      }
    }
  }
  out["by_category"] = std::move(by_category);
  core::Json top = core::Json::array();
  {
    auto st = conn.prepare("SELECT name, post_count FROM tags ORDER BY post_count DESC LIMIT 10");
    while (st.step()) {
      try {
        core::Json t = core::Json::object();
        t["count"] = st.get<int>(1);
        t["name"] = st.get<std::string>(0);
        // Pushed only after both columns have been read, so a failing row leaves no half-filled
        // entry.
        top.push_back(std::move(t));
      } catch (const db::DbError&) {
      }
    }
  }
  out["top_tags"] = std::move(top);
  return out;
}

}  // namespace tessara::services
