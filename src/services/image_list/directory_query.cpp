#include "services/image_list/directory_query.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "services/image_list/list_item.h"
#include "services/image_list/list_sql.h"
#include "services/image_list/time_frame.h"

namespace tessara::services::image_list {

namespace {

std::string decimal_list(const std::vector<std::int64_t>& ids) {
  std::string out;
  for (auto id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

// Image ids of the directory's watch history in the given state.
std::vector<std::int64_t> watched_ids(db::Connection& lib, std::int64_t directory_id,
                                      const std::optional<std::string>& library_id, std::string_view status) {
  auto st = lib.prepare(fmt::format(
      "SELECT image_id FROM watch_history WHERE directory_id = ?1 AND library_id = ?2 AND {}",
      watch_state_condition(status)));
  st.bind(1, directory_id);
  st.bind(2, library_id);
  std::vector<std::int64_t> ids;
  while (st.step())
    if (st.column_type(0) == db::ColumnType::Integer) ids.push_back(st.get<std::int64_t>(0));
  return ids;
}

FilesByImage load_files(db::Connection& dir, const std::vector<std::int64_t>& ids) {
  FilesByImage files;
  auto st = dir.prepare(fmt::format("SELECT image_id, original_path, file_status FROM image_files WHERE image_id IN ({})",
                                    placeholders(ids.size())));
  int i = 0;
  for (auto id : ids) st.bind(++i, id);
  while (step_quietly(st)) {
    if (st.column_type(0) != db::ColumnType::Integer || st.column_type(1) != db::ColumnType::Text ||
        st.column_type(2) != db::ColumnType::Text)
      continue;
    files.try_emplace(st.get<std::int64_t>(0), FileEntry{st.get<std::string>(1), st.get<std::string>(2), std::nullopt});
  }
  return files;
}

std::vector<core::Json> build_items(db::Connection& dir, db::Connection& lib, const std::vector<DirectoryImageRow>& rows,
                                    std::int64_t directory_id, const std::optional<std::string>& library_id,
                                    const std::optional<std::string>& directory_name) {
  if (rows.empty()) return {};
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.id);
  FilesByImage files = load_files(dir, ids);
  TagsByImage tags = load_tags_by_image(dir, lib, ids);
  return build_directory_image_items(rows, files, tags, directory_id, library_id, directory_name);
}

std::string_view light_key_columns(SortOrder order) {
  switch (order) {
    case SortOrder::Newest:
    case SortOrder::Oldest: return ", COALESCE(i.file_modified_at, i.created_at)";
    case SortOrder::FilenameAsc:
    case SortOrder::FilenameDesc: return ", i.original_filename";
    case SortOrder::FolderAsc:
    case SortOrder::FolderDesc: return ", i.import_source";
    case SortOrder::FilesizeSmallest:
    case SortOrder::FilesizeLargest: return ", i.file_size";
    case SortOrder::ResolutionLow:
    case SortOrder::ResolutionHigh: return ", i.width, i.height";
    case SortOrder::DurationShortest:
    case SortOrder::DurationLongest: return ", i.duration";
    case SortOrder::Random: break;
  }
  return "";
}

const std::string& directory_select_list() {
  static const std::string sql = select_list(kDirectoryRowColumns);
  return sql;
}

std::optional<std::string_view> text_at(const db::Statement& st, int col) {
  if (st.column_type(col) != db::ColumnType::Text) return std::nullopt;
  return st.text_view(col);
}

std::int64_t int_at(const db::Statement& st, int col) {
  return st.column_type(col) == db::ColumnType::Integer ? st.get<std::int64_t>(col) : 0;
}

}  // namespace

KnownTags lookup_known_tags(db::Connection& lib, const ImageListFilter& f) {
  KnownTags t;
  if (!f.tags.empty()) t.required = lookup_tag_ids(lib, f.tags);
  if (!f.exclude_tags.empty()) t.excluded = lookup_tag_ids(lib, f.exclude_tags);
  return t;
}

DirectoryWhere directory_where(db::Connection& lib, std::int64_t directory_id, const ImageListFilter& f,
                               const std::optional<std::string>& library_id, core::SystemTime now) {
  return directory_where(&lib, directory_id, f, library_id, now, lookup_known_tags(lib, f));
}

DirectoryWhere directory_where(db::Connection* lib, std::int64_t directory_id, const ImageListFilter& f,
                               const std::optional<std::string>& library_id, core::SystemTime now,
                               const KnownTags& tags) {
  DirectoryWhere out;
  WhereBuilder w;
  w.add(std::string(kAvailableFileCondition));
  if (!f.show_images && !f.show_videos) {
    out.nothing = true;
    return out;
  }
  if (f.show_images && !f.show_videos) w.add(image_extension_condition());
  if (!f.show_images && f.show_videos) w.add(video_extension_condition());

  if (f.watched_status) {
    auto ids = watched_ids(*lib, directory_id, library_id, *f.watched_status);
    if (*f.watched_status == "unwatched") {
      if (!ids.empty()) w.add("i.id NOT IN (" + decimal_list(ids) + ")");
    } else {
      if (ids.empty()) {
        out.nothing = true;
        return out;
      }
      w.add("i.id IN (" + decimal_list(ids) + ")");
    }
  }
  if (f.favorites_only) {
    w.add("i.is_favorite = 1");
  } else if (f.exclude_favorites) {
    w.add("i.is_favorite = 0");
  }
  if (auto r = rating_condition(f.ratings); !r.empty()) w.add(std::move(r));
  if (f.min_age) w.add(fmt::format("i.max_detected_age >= ?{}", w.bind(std::int64_t{*f.min_age})));
  if (f.max_age) w.add(fmt::format("i.min_detected_age <= ?{}", w.bind(std::int64_t{*f.max_age})));
  if (f.has_faces) w.add(*f.has_faces ? "i.num_faces > 0" : "(i.num_faces = 0 OR i.num_faces IS NULL)");
  if (f.timeframe) {
    if (auto cutoff = list_timeframe_cutoff(*f.timeframe, now)) w.add(created_at_condition(w.bind(*cutoff)));
  }
  if (f.filename) {
    w.add(fmt::format("i.id IN (SELECT image_id FROM image_files WHERE original_path LIKE ?{})",
                      w.bind("%" + *f.filename + "%")));
  }
  if (!f.tags.empty()) {
    const auto& known = tags.required;
    if (known.empty()) {
      out.nothing = true;
      return out;
    }
    for (const auto& name : f.tags) {
      auto it = known.find(name);
      if (it == known.end()) {
        out.nothing = true;
        return out;
      }
      w.add(fmt::format("i.id IN (SELECT image_id FROM image_tags WHERE tag_id = ?{})", w.bind(it->second)));
    }
  }
  if (!f.exclude_tags.empty()) {
    const auto& known = tags.excluded;
    for (const auto& name : f.exclude_tags) {
      auto it = known.find(name);
      if (it == known.end()) continue;
      w.add(fmt::format("i.id NOT IN (SELECT image_id FROM image_tags WHERE tag_id = ?{})", w.bind(it->second)));
    }
  }
  if (f.min_height) w.add(fmt::format("MIN(i.width, i.height) >= ?{}", w.bind(std::int64_t{*f.min_height})));
  if (f.orientation) {
    if (*f.orientation == "landscape") w.add("i.width > i.height");
    if (*f.orientation == "portrait") w.add("i.height > i.width");
    if (*f.orientation == "square") w.add("i.width = i.height");
  }
  if (f.min_duration) w.add(fmt::format("i.duration >= ?{}", w.bind(std::int64_t{*f.min_duration})));
  if (f.max_duration) w.add(fmt::format("i.duration <= ?{}", w.bind(std::int64_t{*f.max_duration})));
  if (f.import_source) {
    if (*f.import_source == kUnfiledImportSource) {
      w.add("(i.import_source IS NULL OR i.import_source = '')");
    } else {
      w.add(fmt::format("i.import_source = ?{}", w.bind(*f.import_source)));
    }
  }
  out.where = w.where();
  out.params = std::move(w.params());
  return out;
}

std::int64_t count_directory_matches(db::Connection& dir, const DirectoryWhere& where) {
  auto st = dir.prepare_cached("SELECT COUNT(*) FROM images i " + where.where);
  st.bind_values(where.params);
  if (!st.step()) throw db::Connection::no_rows_error();
  return st.get<std::int64_t>(0);
}

std::optional<std::int64_t> directory_light_rows(db::Connection& dir, const DirectoryWhere& where, SortOrder order,
                                                 std::int64_t limit, KeyedList& list) {
  const std::size_t n = where.params.size();
  if (order == SortOrder::Random) {
    // Every match, then a uniform sample of `limit` of them drawn here: the same as SQLite's
    // ORDER BY RANDOM() LIMIT, without its process-wide generator lock on every row.
    std::vector<std::int64_t> ids;
    std::int64_t total = 0;
    bool complete = false;
    {
      auto st = dir.prepare_cached("SELECT i.id FROM images i " + where.where);
      st.bind_values(where.params);
      while (true) {
        try {
          if (!st.step()) {
            complete = true;
            break;
          }
        } catch (const db::DbError&) {
          break;
        }
        ++total;
        if (st.column_type(0) == db::ColumnType::Integer) ids.push_back(st.get<std::int64_t>(0));
      }
    }
    const auto keep = static_cast<std::size_t>(std::min<std::int64_t>(limit, static_cast<std::int64_t>(ids.size())));
    auto& gen = random_generator();
    for (std::size_t i = 0; i < keep; ++i) {
      std::uniform_int_distribution<std::size_t> pick(i, ids.size() - 1);
      std::swap(ids[i], ids[pick(gen)]);
      SortFields f;
      f.id = ids[i];
      list.add(order, f);
    }
    if (complete) return total;
    return std::nullopt;
  }

  auto st = dir.prepare_cached(fmt::format("SELECT i.id{} FROM images i {} {} LIMIT ?{} OFFSET ?{}",
                                           light_key_columns(order), where.where, order_by_clause(order), n + 1,
                                           n + 2));
  st.bind_values(where.params);
  st.bind(static_cast<int>(n + 1), limit);
  st.bind(static_cast<int>(n + 2), std::int64_t{0});
  std::int64_t stepped = 0;
  bool complete = false;
  while (true) {
    try {
      if (!st.step()) {
        complete = true;
        break;
      }
    } catch (const db::DbError&) {
      break;  // the rows read so far stand
    }
    ++stepped;
    if (st.column_type(0) != db::ColumnType::Integer) continue;  // cannot read as a row either
    SortFields f;
    f.id = st.get<std::int64_t>(0);
    switch (order) {
      case SortOrder::Newest:
      case SortOrder::Oldest: f.created_at = text_at(st, 1); break;
      case SortOrder::FilenameAsc:
      case SortOrder::FilenameDesc: f.original_filename = text_at(st, 1); break;
      case SortOrder::FolderAsc:
      case SortOrder::FolderDesc: f.import_source = text_at(st, 1); break;
      case SortOrder::FilesizeSmallest:
      case SortOrder::FilesizeLargest: f.file_size = int_at(st, 1); break;
      case SortOrder::ResolutionLow:
      case SortOrder::ResolutionHigh:
        f.width = int_at(st, 1);
        f.height = int_at(st, 2);
        break;
      case SortOrder::DurationShortest:
      case SortOrder::DurationLongest:
        // The item writes a non-finite duration as null, which orders as a missing one.
        if (st.column_type(1) != db::ColumnType::Null) {
          double d = st.get<double>(1);
          if (std::isfinite(d)) f.duration = d;
        }
        break;
      case SortOrder::Random: break;
    }
    list.add(order, f);
  }
  if (complete && stepped < limit) return stepped;
  return std::nullopt;
}

FetchedRows fetch_directory_rows(db::Connection& dir, const std::vector<std::int64_t>& ids,
                                 const std::unordered_set<std::int64_t>& full) {
  FetchedRows out;
  if (ids.empty()) return out;
  std::string id_list = "[";
  for (auto id : ids) {
    if (id_list.size() > 1) id_list += ',';
    id_list += std::to_string(id);
  }
  id_list += ']';
  // One bound JSON list keeps the statement text the same for every batch.
  auto st = dir.prepare_cached("SELECT " + directory_select_list() +
                               " FROM images i WHERE i.id IN (SELECT value FROM json_each(?1))");
  st.bind(1, id_list);
  while (step_quietly(st)) {
    if (st.column_type(0) != db::ColumnType::Integer) continue;
    const std::int64_t id = st.get<std::int64_t>(0);
    if (full.contains(id)) {
      if (auto row = read_directory_row(st)) {
        out.readable.insert(id);
        out.rows.emplace(id, std::move(*row));
      }
    } else if (directory_row_readable(st)) {
      out.readable.insert(id);
    }
  }
  return out;
}

std::vector<core::Json> directory_items(db::Connection& dir, db::Connection& lib,
                                        const std::vector<DirectoryImageRow>& rows, std::int64_t directory_id,
                                        const std::optional<std::string>& library_id,
                                        const std::optional<std::string>& directory_name) {
  return build_items(dir, lib, rows, directory_id, library_id, directory_name);
}

ListPage query_directory_page(db::Connection& dir, db::Connection& lib, std::int64_t directory_id,
                              const std::optional<std::string>& directory_name, const ImageListFilter& filter,
                              const std::optional<std::string>& library_id, core::SystemTime now) {
  ListPage page;
  DirectoryWhere where = directory_where(lib, directory_id, filter, library_id, now);
  if (where.nothing) return page;
  page.total = count_directory_matches(dir, where);

  std::vector<DirectoryImageRow> rows;
  {
    const std::size_t n = where.params.size();
    auto st = dir.prepare_cached(fmt::format("SELECT {} FROM images i {} {} LIMIT ?{} OFFSET ?{}",
                                             directory_select_list(), where.where,
                                             order_by_clause(parse_sort_order(filter.sort)), n + 1, n + 2));
    st.bind_values(where.params);
    st.bind(static_cast<int>(n + 1), filter.per_page);
    st.bind(static_cast<int>(n + 2), filter.offset);
    while (step_quietly(st))
      if (auto row = read_directory_row(st)) rows.push_back(std::move(*row));
  }
  page.items = build_items(dir, lib, rows, directory_id, library_id, directory_name);
  return page;
}

ListPage list_directory_db_images(const db::DbPool& directory_pool, const db::DbPool& library_pool,
                                  std::int64_t directory_id, const std::optional<std::string>& directory_name,
                                  const ImageListFilter& filter, const std::optional<std::string>& library_id,
                                  core::SystemTime now) {
  auto dir = directory_pool.get();
  auto lib = library_pool.get();
  return query_directory_page(*dir, *lib, directory_id, directory_name, filter, library_id, now);
}

}  // namespace tessara::services::image_list
