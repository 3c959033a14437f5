/*
 * Builds the WHERE fragments of the image list statements and loads the tags that belong to a set
 * of images. A filter passes through add_mark_conditions and add_shape_conditions, which bind a
 * value and write its number into the condition in one step, so each number stays equal to the
 * value's place in params(). Those conditions name columns through the alias i, which the
 * enclosing statement has to give its images table. The tag loaders run statements of their own
 * and skip rows whose columns hold an unexpected type.
 */
#include "services/image_list/list_sql.h"

#include <unordered_set>

#include <fmt/format.h>

#include "services/image_list/list_filter.h"
#include "services/image_list/time_frame.h"

namespace tessara::services::image_list {

std::string image_extension_condition() {
  return "i.id IN (SELECT image_id FROM image_files WHERE file_extension IN "
         "('png','jpg','jpeg','gif','webp','bmp'))";
}

std::string video_extension_condition() {
  return "i.id IN (SELECT image_id FROM image_files WHERE file_extension IN ('webm','mp4','mov','avi','mkv'))";
}

// Needs at least one added condition, since the keyword is written even when the list is empty.
std::string WhereBuilder::where() const {
  std::string out = "WHERE ";
  for (std::size_t i = 0; i < conditions_.size(); ++i) {
    if (i) out += " AND ";
    out += conditions_[i];
  }
  return out;
}

// The numbering can continue after parameters already bound: placeholders(3, 4) gives "?4,?5,?6".
// A count of 0 gives an empty text.
std::string placeholders(std::size_t n, std::size_t first, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += sep;
    out += '?';
    out += std::to_string(first + i);
  }
  return out;
}

// Unrated rows pass whichever ratings are chosen. When no word is admitted the result is empty,
// and add_mark_conditions then adds no rating condition.
std::string rating_condition(const std::vector<std::string>& ratings) {
  std::string list;
  for (const auto& r : ratings) {
    if (!is_admitted_rating(r)) continue;  // only the fixed words may reach the statement text
    if (!list.empty()) list += ',';
    list += '\'' + r + '\'';
  }
  if (list.empty()) return {};
  return fmt::format("(i.rating IN ({}) OR i.rating IS NULL)", list);
}

std::string_view watch_state_condition(std::string_view watched_status) {
  if (watched_status == "watched") return "completed = 1";
  if (watched_status == "in_progress") return "completed = 0 AND playback_position > 0";
  return "1 = 1";
}

// False means either the end of the rows or a failed step, so callers keep what they had read up
// to then.
bool step_quietly(db::Statement& st) {
  try {
    return st.step();
  } catch (const db::DbError&) {
    return false;
  }
}

std::unordered_map<std::string, std::int64_t> lookup_tag_ids(db::Connection& lib,
                                                             const std::vector<std::string>& names) {
  std::unordered_map<std::string, std::int64_t> ids;
  auto st = lib.prepare(fmt::format("SELECT id, name FROM tags WHERE name IN ({})", placeholders(names.size(), 1, ", ")));
  int i = 0;
  for (const auto& n : names) st.bind(++i, n);
  while (st.step()) {
    if (st.column_type(0) != db::ColumnType::Integer || st.column_type(1) != db::ColumnType::Text) continue;
    // If two rows share a name, emplace keeps the id that was read first.
    ids.emplace(st.get<std::string>(1), st.get<std::int64_t>(0));
  }
  return ids;
}

TagsByImage load_tags_by_image(db::Connection& links_db, db::Connection& tags_db, const std::vector<std::int64_t>& ids) {
  TagsByImage tags;
  std::vector<std::pair<std::int64_t, std::int64_t>> links;
  std::vector<std::int64_t> distinct;
  {
    auto st = links_db.prepare(
        fmt::format("SELECT image_id, tag_id FROM image_tags WHERE image_id IN ({})", placeholders(ids.size())));
    int i = 0;
    for (auto id : ids) st.bind(++i, id);
    std::unordered_set<std::int64_t> seen;
    while (step_quietly(st)) {
      if (st.column_type(0) != db::ColumnType::Integer || st.column_type(1) != db::ColumnType::Integer) continue;
      auto tag_id = st.get<std::int64_t>(1);
      links.emplace_back(st.get<std::int64_t>(0), tag_id);
      // Each tag id is bound once in the second statement, however many images link to it.
      if (seen.insert(tag_id).second) distinct.push_back(tag_id);
    }
  }
  if (distinct.empty()) return tags;
  std::unordered_map<std::int64_t, core::Json> by_id;
  auto st = tags_db.prepare(
      fmt::format("SELECT id, name, category FROM tags WHERE id IN ({})", placeholders(distinct.size())));
  int i = 0;
  for (auto id : distinct) st.bind(++i, id);
  while (step_quietly(st)) {
    if (st.column_type(0) != db::ColumnType::Integer || st.column_type(1) != db::ColumnType::Text ||
        st.column_type(2) != db::ColumnType::Text)
      continue;
    by_id[st.get<std::int64_t>(0)] = core::Json{{"category", st.get<std::string>(2)}, {"name", st.get<std::string>(1)}};
  }
  // Walking the links rather than by_id keeps each image's tags in link order. Images left without
  // a loaded tag get no entry in the map.
  for (const auto& [image_id, tag_id] : links) {
    auto it = by_id.find(tag_id);
    if (it != by_id.end()) tags[image_id].push_back(it->second);
  }
  return tags;
}

void add_mark_conditions(const ImageListFilter& f, WhereBuilder& w, core::SystemTime now) {
  // favorites_only wins when both flags are set. A NULL mark satisfies neither comparison.
  if (f.favorites_only) {
    w.add("i.is_favorite = 1");
  } else if (f.exclude_favorites) {
    w.add("i.is_favorite = 0");
  }
  if (auto r = rating_condition(f.ratings); !r.empty()) w.add(std::move(r));
  // The bounds are crossed on purpose to test for overlap: detected ages 20 to 40 match a filter
  // of 35 to 50, because 40 >= 35 and 20 <= 50. Rows with NULL ages fail either comparison.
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
}

void add_shape_conditions(const ImageListFilter& f, WhereBuilder& w) {
  // With two arguments MIN is SQLite's scalar function, here giving the shorter side, so 1920x1080
  // and 1080x1920 both pass a minimum of 1080. It yields NULL when either side is NULL, which
  // drops the row.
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
}

}  // namespace tessara::services::image_list
