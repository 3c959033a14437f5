/*
 * Builds one folder list out of many SQLite databases. collect_image_folders picks the libraries,
 * asks the visibility query which directories may be read, and turns the request into one
 * WhereBuilder per directory database, whose text and values serve both add_counts and
 * read_covers. Both feed a single map keyed by import_source, so a source found in several
 * directories or libraries becomes one folder. Size filter, sorting and paging run after the last
 * directory, because no single database knows the merged totals.
 */
#include "services/image_list/folders.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "core/text.h"
#include "services/image_list/list_sql.h"
#include "services/image_list/ordering.h"
#include "services/image_list/time_frame.h"

namespace tessara::services::image_list {

namespace {

// The count and the cover come from separate queries, so a group can have one without the other.
// The cover fields mean something only while has_cover is true, and the item id needs the
// directory and library ids beside it to address the image.
struct FolderGroup {
  std::int64_t count = 0;
  bool has_cover = false;
  std::int64_t cover_item_id = 0;
  std::int64_t cover_directory_id = 0;
  std::string cover_library_id;
  std::optional<std::string> cover_file_hash;
  // Sort key of the current cover, kept so that covers from directories read later can be compared
  // with it.
  std::string cover_key;
  std::optional<std::int32_t> cover_width;
  std::optional<std::int32_t> cover_height;
};

// One directory's best cover candidate for one import source; key is empty for both NULL and empty
// sources.
struct CoverRow {
  std::string key;
  std::string cover_key;
  std::int64_t id = 0;
  std::optional<std::string> file_hash;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
};

// The first row's id of each tag name, or none when any lookup fails.
std::optional<std::vector<std::int64_t>> folder_tag_ids(db::Connection& lib, const std::vector<std::string>& tags) {
  // An empty tag list yields an empty vector, which means no tag restriction. That differs from
  // nullopt, on which the caller skips the whole library.
  std::vector<std::int64_t> ids;
  try {
    for (const auto& name : tags) {
      auto st = lib.prepare_cached("SELECT id FROM tags WHERE name = ?1");
      st.bind(1, name);
      if (!st.step() || st.column_type(0) != db::ColumnType::Integer) return std::nullopt;
      ids.push_back(st.get<std::int64_t>(0));
    }
  } catch (const db::DbError&) {
    return std::nullopt;
  }
  return ids;
}

// Integers need no quoting, and written inline they use up none of SQLite's limited bind
// parameters, however long the watch history is. {4, 9} gives "4,9".
std::string decimal_ids(const std::vector<std::int64_t>& ids) {
  std::string out;
  for (auto id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

// The finished condition runs on a directory connection, while watch history and tag names are
// read through the library connection. Their results therefore cross over as literal ids. A
// media_type or orientation other than the words tested here adds no condition.
WhereBuilder folder_where(db::Connection& lib, const db::LibraryContext& library, std::int64_t directory_id,
                          const FolderListRequest& r, const std::vector<std::int64_t>& tag_ids,
                          const std::optional<std::string>& cutoff) {
  WhereBuilder w;
  w.add(std::string(kAvailableFileCondition));
  if (r.media_type == "image") w.add(image_extension_condition());
  if (r.media_type == "video") w.add(video_extension_condition());
  if (r.filename) w.add(fmt::format("LOWER(i.filename) LIKE LOWER(?{})", w.bind("%" + *r.filename + "%")));
  // Tests the shorter side, so 1920x1080 and 1080x1920 both pass a minimum of 1080. SQLite's
  // two-argument MIN is NULL when either side is NULL, so items without dimensions drop out;
  // values below 1 count as 1.
  if (r.min_height) w.add(fmt::format("MIN(i.width, i.height) >= {}", std::max(*r.min_height, 1)));
  if (r.orientation == "landscape") w.add("i.width > i.height");
  if (r.orientation == "portrait") w.add("i.height > i.width");
  if (r.orientation == "square") w.add("i.width = i.height");
  if (r.min_duration) w.add(fmt::format("i.duration >= {}", std::max(*r.min_duration, 0)));
  if (r.max_duration) w.add(fmt::format("i.duration <= {}", std::max(*r.max_duration, 0)));
  if (cutoff) w.add(created_at_condition(w.bind(*cutoff)));
  if (r.watched_status) {
    auto st = lib.prepare(fmt::format(
        "SELECT image_id FROM watch_history WHERE directory_id = ?1 AND library_id = ?2 AND {}",
        watch_state_condition(*r.watched_status)));
    st.bind(1, directory_id);
    st.bind(2, library.uuid);
    std::vector<std::int64_t> ids;
    while (st.step())
      if (st.column_type(0) == db::ColumnType::Integer) ids.push_back(st.get<std::int64_t>(0));
    // For "unwatched" the query lists the ids to leave out, so an item with no history row passes
    // and an empty list needs no condition. For other states the list names the ids to keep, and
    // an empty one must match nothing, hence "1 = 0".
    if (*r.watched_status == "unwatched") {
      if (!ids.empty()) w.add("i.id NOT IN (" + decimal_ids(ids) + ")");
    } else {
      w.add(ids.empty() ? std::string("1 = 0") : "i.id IN (" + decimal_ids(ids) + ")");
    }
  }
  if (r.favorites_only) w.add("i.is_favorite = 1");
  if (auto c = rating_condition(r.ratings); !c.empty()) w.add(std::move(c));
  // One subquery per tag, so an item has to carry every requested tag.
  for (auto id : tag_ids) w.add(fmt::format("i.id IN (SELECT image_id FROM image_tags WHERE tag_id = {})", id));
  return w;
}

void add_counts(db::Connection& dir, const WhereBuilder& w, std::unordered_map<std::string, FolderGroup>& groups) {
  try {
    auto st = dir.prepare_cached("SELECT i.import_source, COUNT(i.id) FROM images i " + w.where() +
                                 " GROUP BY i.import_source");
    st.bind_values(w.params());
    while (step_quietly(st)) {
      auto t0 = st.column_type(0);
      if ((t0 != db::ColumnType::Text && t0 != db::ColumnType::Null) || st.column_type(1) != db::ColumnType::Integer)
        continue;
      // SQL groups NULL and '' separately, but both map to the empty key. Adding instead of
      // assigning joins them: 3 NULL items and 2 empty ones count as 5. The same addition sums a
      // source over several directories.
      std::string key = t0 == db::ColumnType::Text ? st.get<std::string>(0) : std::string();
      groups[key].count += st.get<std::int64_t>(1);
    }
  } catch (const db::DbError&) {
    // This directory adds no counts.
  }
}

// Works all or nothing: rows reach the groups through merge_covers only once the whole result has
// been read. After an error or an unexpected column type this directory offers no covers, while
// counts already added by add_counts stay.
std::optional<std::vector<CoverRow>> read_covers(db::Connection& dir, const WhereBuilder& w) {
  std::vector<CoverRow> rows;
  try {
    // With a single MAX(), SQLite takes the bare columns id, file_hash, width and height from the
    // row holding the maximum, so they describe the newest item. The id is padded to 20 digits to
    // make text order match numeric order on equal times; unpadded, ":9" would sort above ":10".
    auto st = dir.prepare_cached(
        "SELECT i.import_source, MAX(COALESCE(i.file_modified_at, i.created_at) || ':' || printf('%020d', i.id)), "
        "i.id, i.file_hash, i.width, i.height FROM images i " +
        w.where() + " GROUP BY i.import_source");
    st.bind_values(w.params());
    while (st.step()) {
      auto t0 = st.column_type(0);
      if ((t0 != db::ColumnType::Text && t0 != db::ColumnType::Null) || st.column_type(1) != db::ColumnType::Text ||
          st.column_type(2) != db::ColumnType::Integer)
        return std::nullopt;
      auto t3 = st.column_type(3);
      if (t3 != db::ColumnType::Text && t3 != db::ColumnType::Null) return std::nullopt;
      CoverRow row;
      row.key = t0 == db::ColumnType::Text ? st.get<std::string>(0) : std::string();
      row.cover_key = st.get<std::string>(1);
      row.id = st.get<std::int64_t>(2);
      row.file_hash = st.get<std::optional<std::string>>(3);
      row.width = st.get<std::optional<int>>(4);  // throws (no covers) when not a 32-bit integer
      row.height = st.get<std::optional<int>>(5);
      rows.push_back(std::move(row));
    }
  } catch (const db::DbError&) {
    return std::nullopt;
  }
  return rows;
}

void merge_covers(const std::vector<CoverRow>& rows, std::int64_t directory_id, const std::string& library_uuid,
                  std::unordered_map<std::string, FolderGroup>& groups) {
  for (const auto& row : rows) {
    FolderGroup& g = groups[row.key];
    // std::string compares by bytes, as SQLite's default collation does inside MAX(), so the
    // choice between directories follows the same rule as within one. On equal keys the cover
    // found first stays.
    bool take = !g.has_cover || row.cover_key > g.cover_key || (row.cover_key == g.cover_key && row.id > g.cover_item_id);
    if (!take) continue;
    g.has_cover = true;
    g.cover_key = row.cover_key;
    g.cover_item_id = row.id;
    g.cover_directory_id = directory_id;
    g.cover_library_id = library_uuid;
    g.cover_file_hash = row.file_hash;
    g.cover_width = row.width;
    g.cover_height = row.height;
  }
}

core::Json folder_object(const std::string& key, const FolderGroup& g) {
  core::Json o = core::Json::object();
  o["count"] = g.count;
  o["name"] = key.empty() ? std::string("Unfiled") : key;
  // A null path tells the Unfiled folder apart from a real source that happens to be called
  // "Unfiled", whose path is that text.
  o["path"] = key.empty() ? core::Json(nullptr) : core::Json(key);
  o["width"] = g.has_cover && g.cover_width ? core::Json(*g.cover_width) : core::Json(nullptr);
  o["height"] = g.has_cover && g.cover_height ? core::Json(*g.cover_height) : core::Json(nullptr);
  // The URL carries the file hash, so a cover without one gives a null thumbnail even though its
  // width and height are still reported.
  if (g.has_cover && g.cover_file_hash) {
    o["thumbnail_url"] = fmt::format("/api/images/{}/thumbnail?directory_id={}&library_id={}&file_hash={}",
                                     g.cover_item_id, g.cover_directory_id, core::percent_encode(g.cover_library_id),
                                     core::percent_encode(*g.cover_file_hash));
  } else {
    o["thumbnail_url"] = nullptr;
  }
  return o;
}

}  // namespace

bool compare_folder_names(std::string_view a, std::string_view b) {
  // The highest code point has the greatest byte sequence in valid UTF-8, which puts the empty key
  // behind the named ones in a plain byte comparison.
  static const std::string kLast = "\xF4\x8F\xBF\xBF";  // U+10FFFF
  const std::string fa = a.empty() ? kLast : fold_text(a);
  const std::string fb = b.empty() ? kLast : fold_text(b);
  if (fa != fb) return fa < fb;
  // Names differing only in case still need a fixed order: the input comes from an unordered map
  // and std::sort is not stable, so ties could otherwise move between pages from one request to
  // the next.
  return a < b;
}

FolderPage collect_image_folders(const db::LibraryRegistry& registry, const VisibilityQuery& visibility,
                                 const FolderListRequest& request, core::SystemTime now,
                                 core::KeyedThrottle* warnings) {
  core::KeyedThrottle& throttle = warnings ? *warnings : left_out_warnings();
  std::vector<db::LibraryHandle> libraries;
  if (request.library_id) {
    if (*request.library_id == db::kPrimaryLibraryId) {
      libraries.push_back(registry.primary());
    } else if (auto lib = db::library_context(registry, *request.library_id)) {
      libraries.push_back(*lib);
    } else {
      throw db::library_not_found(*request.library_id);
    }
  } else {
    libraries = db::all_libraries(registry);
  }
  // Computed once, so that each directory is measured against the same moment.
  const std::optional<std::string> cutoff =
      request.timeframe ? folder_timeframe_cutoff(*request.timeframe, now) : std::nullopt;

  std::unordered_map<std::string, FolderGroup> groups;
  for (const auto& lib : libraries) {
    VisibleDirectories visible;
    {
      // The inner scope releases this connection before lib_conn is taken from the same pool, so
      // the function doesn't hold two of them at once.
      auto conn = lib->pool.get();
      visible = visibility(*conn);
    }
    auto visible_id = [&](std::int64_t id) {
      // No list means no restriction, whereas an empty list hides every directory.
      return !visible || std::find(visible->begin(), visible->end(), id) != visible->end();
    };
    std::vector<std::int64_t> candidates;
    if (request.directory_id) {
      // A requested directory that is hidden in this library is passed over without an error; with
      // no library named, the others are still tried.
      if (!visible_id(*request.directory_id)) continue;
      candidates.push_back(*request.directory_id);
    } else {
      candidates = db::list_directory_db_ids(lib->directory_dbs.directories());
      std::erase_if(candidates, [&](std::int64_t id) { return !visible_id(id); });
    }

    auto lib_conn = lib->pool.get();
    auto tag_ids = folder_tag_ids(*lib_conn, request.tags);
    if (!tag_ids) continue;  // a library lacking one of the tags holds no item carrying all of them

    for (auto directory_id : candidates) {
      // Without a library_id the requested directory is looked for in each library, so a missing
      // database is an ordinary case and gives no warning.
      if (!db::directory_db_exists(lib->directory_dbs.directories(), directory_id)) continue;
      std::optional<db::PooledConnection> dir;
      try {
        dir.emplace(db::directory_db_pool(lib->directory_dbs, directory_id).get());
      } catch (...) {
        warn_left_out(throttle, lib->uuid, directory_id, std::current_exception());
        continue;
      }
      WhereBuilder w = folder_where(*lib_conn, *lib, directory_id, request, *tag_ids, cutoff);
      add_counts(**dir, w, groups);
      if (auto covers = read_covers(**dir, w)) merge_covers(*covers, directory_id, lib->uuid, groups);
    }
  }

  std::vector<std::pair<std::string, FolderGroup>> folders;
  for (auto& [key, g] : groups)
    if (g.count >= 2) folders.emplace_back(key, std::move(g));
  std::sort(folders.begin(), folders.end(),
            [](const auto& a, const auto& b) { return compare_folder_names(a.first, b.first); });

  FolderPage page;
  page.total = static_cast<std::int64_t>(folders.size());
  const auto n = folders.size();
  // Holding the offset to n turns a page past the end into an empty one. With 120 folders, offset
  // 100 and 50 per page, start is 100 and end is 120, giving 20 folders. Offset and per_page must
  // not be negative, since the casts would make them huge; clamp_paging yields values in that
  // range.
  const auto start = static_cast<std::size_t>(std::min<std::int64_t>(request.offset, static_cast<std::int64_t>(n)));
  const auto end = std::min(n, start + static_cast<std::size_t>(request.per_page));
  for (std::size_t i = start; i < end; ++i) page.folders.push_back(folder_object(folders[i].first, folders[i].second));
  return page;
}

}  // namespace tessara::services::image_list
