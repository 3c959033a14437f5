/*
 * Converts statement rows into typed structs and those into the JSON items of the image list. The
 * column tables tie the steps together: select_list writes the columns in table order,
 * row_readable checks them by position, and the two readers fetch by the same positions. The
 * builders then join each row with its file entry and tags through the image id. A column added,
 * removed or moved in a table therefore needs the matching change in its reader.
 */
#include "services/image_list/list_item.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"

namespace tessara::services::image_list {

namespace {

// A missing value becomes an explicit null, so the member is present in the item either way.
template <class T>
core::Json opt(const std::optional<T>& v) {
  return v ? core::Json(*v) : core::Json(nullptr);
}

// JSON has no notation for NaN or infinity, so such values are written as null.
core::Json finite_or_null(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? core::Json(*v) : core::Json(nullptr);
}

core::Json tag_array(const TagsByImage& tags, std::int64_t id) {
  auto it = tags.find(id);
  // An untagged image gets an empty array, not null, so "tags" has one type for readers of the
  // item.
  if (it == tags.end()) return core::Json::array();
  return core::Json(it->second);
}

// The members both writers fill the same way.
template <class Row>
void fill_common(core::Json& item, const Row& row, const FileEntry* file, const TagsByImage& tags) {
  // Works for both row types because they share these member names. Rating and is_favorite are
  // left to the builders: they are optional in directory rows and plain values in library rows.
  item["cfg_scale"] = finite_or_null(row.cfg_scale);
  item["created_at"] = opt(row.created_at);
  item["duration"] = finite_or_null(row.duration);
  item["file_hash"] = row.file_hash;
  // An image without a file entry is still listed, with a null path here and the status "unknown"
  // below.
  item["file_path"] = file ? core::Json(file->original_path) : core::Json(nullptr);
  item["file_size"] = opt(row.file_size);
  item["file_status"] = file ? file->file_status : std::string("unknown");
  item["filename"] = row.filename;
  item["height"] = opt(row.height);
  item["id"] = row.id;
  item["import_source"] = opt(row.import_source);
  item["max_age"] = opt(row.max_detected_age);
  item["min_age"] = opt(row.min_detected_age);
  item["model_name"] = opt(row.model_name);
  item["negative_prompt"] = opt(row.negative_prompt);
  item["num_faces"] = opt(row.num_faces);
  item["original_filename"] = opt(row.original_filename);
  item["prompt"] = opt(row.prompt);
  item["sampler"] = opt(row.sampler);
  item["seed"] = opt(row.seed);
  item["steps"] = opt(row.steps);
  item["tags"] = tag_array(tags, row.id);
  item["width"] = opt(row.width);
}

// The pointer leads into the map, so it is good only while that entry stays there.
const FileEntry* find_file(const FilesByImage& files, std::int64_t id) {
  auto it = files.find(id);
  return it == files.end() ? nullptr : &it->second;
}

}  // namespace

// The SQL twin of column_readable, for testing a row inside a statement. Columns a, b and c with
// the rules ReqInt64, ReqText and OptText give columns_typed('ITt', a, b, c).
std::string readable_sql(std::span<const ColumnSpec> columns) {
  // columns_typed() (every connection has it, db/sqlite.cpp) asks the same of each column as
  // column_readable below, in one call: as a chain of typeof() comparisons the test took most of
  // the walk statements' compiled size, kept per statement on every directory connection.
  std::string rules;
  std::string values;
  for (const auto& c : columns) {
    // One letter per column, in argument order; capitals refuse NULL and small letters admit it. A
    // new ColumnRule needs a case here and in column_readable, plus support in columns_typed, or
    // the letters would no longer line up with the values.
    switch (c.rule) {
      case ColumnRule::ReqInt64:
      case ColumnRule::ReqBool: rules += 'I'; break;
      case ColumnRule::ReqText: rules += 'T'; break;
      case ColumnRule::OptText: rules += 't'; break;
      case ColumnRule::OptInt64:
      case ColumnRule::OptBool: rules += 'i'; break;
      case ColumnRule::OptReal: rules += 'r'; break;
      case ColumnRule::OptInt32: rules += 'n'; break;
    }
    // The separator goes before each value because the quoted rule text comes first; with no
    // columns the call is just columns_typed('').
    values += ", ";
    values += c.expr;
  }
  return "columns_typed('" + rules + "'" + values + ")";
}

// The order written here fixes the result positions that the row readers use.
std::string select_list(std::span<const ColumnSpec> columns) {
  std::string out;
  for (const auto& c : columns) {
    if (!out.empty()) out += ", ";
    out += c.expr;
  }
  return out;
}

// Checks the type SQLite reports for this row's value, since a column's declared type doesn't by
// itself guarantee what is stored.
bool column_readable(const db::Statement& st, int col, ColumnRule rule) {
  db::ColumnType t = st.column_type(col);
  switch (rule) {
    case ColumnRule::ReqInt64:
    case ColumnRule::ReqBool: return t == db::ColumnType::Integer;
    case ColumnRule::ReqText: return t == db::ColumnType::Text;
    case ColumnRule::OptText: return t == db::ColumnType::Text || t == db::ColumnType::Null;
    case ColumnRule::OptInt64:
    case ColumnRule::OptBool: return t == db::ColumnType::Integer || t == db::ColumnType::Null;
    case ColumnRule::OptReal:
      // A whole number such as 7 may be stored as an integer, so a real column has to accept both
      // numeric types.
      return t == db::ColumnType::Integer || t == db::ColumnType::Real || t == db::ColumnType::Null;
    case ColumnRule::OptInt32: {
      if (t == db::ColumnType::Null) return true;
      if (t != db::ColumnType::Integer) return false;
      // Read as 64 bits first, so the range can be tested without narrowing: 3000000000 is refused
      // here and doesn't reach the 32-bit read in the row readers.
      auto v = st.get<std::int64_t>(col);
      return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
    }
  }
  // Reached only by a value outside the enumerators handled above, which counts as unreadable.
  return false;
}

namespace {

template <std::size_t N>
bool row_readable(const db::Statement& st, const std::array<ColumnSpec, N>& columns) {
  for (std::size_t i = 0; i < N; ++i)
    if (!column_readable(st, static_cast<int>(i), columns[i].rule)) return false;
  return true;
}

}  // namespace

// Gives the same verdict as read_directory_row without building the row.
bool directory_row_readable(const db::Statement& st) { return row_readable(st, kDirectoryRowColumns); }

std::optional<DirectoryImageRow> read_directory_row(const db::Statement& st) {
  // One unreadable column rejects the whole row, so callers get a complete row or none. The typed
  // reads below depend on this check having passed.
  if (!row_readable(st, kDirectoryRowColumns)) return std::nullopt;
  DirectoryImageRow r;
  r.id = st.get<std::int64_t>(0);
  r.filename = st.get<std::string>(1);
  r.original_filename = st.get<std::optional<std::string>>(2);
  r.file_hash = st.get<std::string>(3);
  r.width = st.get<std::optional<int>>(4);
  r.height = st.get<std::optional<int>>(5);
  r.file_size = st.get<std::optional<std::int64_t>>(6);
  r.duration = st.get<std::optional<double>>(7);
  r.rating = st.get<std::optional<std::string>>(8);
  r.is_favorite = st.get<std::optional<bool>>(9);
  r.prompt = st.get<std::optional<std::string>>(10);
  r.negative_prompt = st.get<std::optional<std::string>>(11);
  r.model_name = st.get<std::optional<std::string>>(12);
  r.sampler = st.get<std::optional<std::string>>(13);
  r.seed = st.get<std::optional<std::string>>(14);
  r.steps = st.get<std::optional<int>>(15);
  r.cfg_scale = st.get<std::optional<double>>(16);
  r.num_faces = st.get<std::optional<int>>(17);
  r.min_detected_age = st.get<std::optional<int>>(18);
  r.max_detected_age = st.get<std::optional<int>>(19);
  r.created_at = st.get<std::optional<std::string>>(20);
  r.import_source = st.get<std::optional<std::string>>(21);
  r.file_modified_at = st.get<std::optional<std::string>>(22);
  return r;
}

std::optional<LibraryDbImageRow> read_library_row(const db::Statement& st) {
  // Same approach as read_directory_row, but with the library table's own rules: rating and
  // is_favorite are read as plain values, so NULL in either has to be rejected here. There is no
  // file_modified_at among these columns.
  if (!row_readable(st, kLibraryRowColumns)) return std::nullopt;
  LibraryDbImageRow r;
  r.id = st.get<std::int64_t>(0);
  r.filename = st.get<std::string>(1);
  r.original_filename = st.get<std::optional<std::string>>(2);
  r.file_hash = st.get<std::string>(3);
  r.width = st.get<std::optional<int>>(4);
  r.height = st.get<std::optional<int>>(5);
  r.file_size = st.get<std::optional<std::int64_t>>(6);
  r.duration = st.get<std::optional<double>>(7);
  r.rating = st.get<std::string>(8);
  r.is_favorite = st.get<bool>(9);
  r.prompt = st.get<std::optional<std::string>>(10);
  r.negative_prompt = st.get<std::optional<std::string>>(11);
  r.model_name = st.get<std::optional<std::string>>(12);
  r.sampler = st.get<std::optional<std::string>>(13);
  r.seed = st.get<std::optional<std::string>>(14);
  r.steps = st.get<std::optional<int>>(15);
  r.cfg_scale = st.get<std::optional<double>>(16);
  r.num_faces = st.get<std::optional<int>>(17);
  r.min_detected_age = st.get<std::optional<int>>(18);
  r.max_detected_age = st.get<std::optional<int>>(19);
  r.created_at = st.get<std::optional<std::string>>(20);
  r.import_source = st.get<std::optional<std::string>>(21);
  return r;
}

// Inserts its texts unchanged, so a caller must pass them ready for a query string, as
// build_directory_image_items does for the library id.
std::string directory_media_url(std::string_view what, std::int64_t image_id, std::int64_t directory_id,
                                std::string_view library_id_text, std::string_view file_hash_text) {
  return fmt::format("/api/images/{}/{}?directory_id={}&library_id={}&file_hash={}", image_id, what, directory_id,
                     library_id_text, file_hash_text);
}

std::vector<core::Json> build_directory_image_items(const std::vector<DirectoryImageRow>& rows,
                                                   const FilesByImage& files_by_image,
                                                   const TagsByImage& tags_by_image, std::int64_t directory_id,
                                                   const std::optional<std::string>& library_id,
                                                   const std::optional<std::string>& directory_name) {
  std::vector<core::Json> items;
  items.reserve(rows.size());
  // Encoded once for the whole page, since the rows share one library. Without a library id the
  // URLs say "primary", while the item's own library_id member stays null.
  const std::string library_text = library_id ? core::percent_encode(*library_id) : std::string("primary");
  for (const auto& row : rows) {
    core::Json item = core::Json::object();
    fill_common(item, row, find_file(files_by_image, row.id), tags_by_image);
    item["directory_id"] = directory_id;
    item["directory_name"] = opt(directory_name);
    item["file_modified_at"] = opt(row.file_modified_at);
    item["is_favorite"] = opt(row.is_favorite);
    item["library_id"] = opt(library_id);
    item["rating"] = opt(row.rating);
    item["thumbnail_url"] = directory_media_url("thumbnail", row.id, directory_id, library_text, row.file_hash);
    item["url"] = directory_media_url("file", row.id, directory_id, library_text, row.file_hash);
    items.push_back(std::move(item));
  }
  return items;
}

// Items come out in the order of the rows, so the sorting done by the query is kept.
std::vector<core::Json> build_library_db_image_items(const std::vector<LibraryDbImageRow>& rows,
                                                     const FilesByImage& files_by_image,
                                                     const DirectoryNames& directory_names,
                                                     const TagsByImage& tags_by_image) {
  std::vector<core::Json> items;
  items.reserve(rows.size());
  for (const auto& row : rows) {
    const FileEntry* file = find_file(files_by_image, row.id);
    core::Json item = core::Json::object();
    fill_common(item, row, file, tags_by_image);
    // These items belong to no directory database, so the id is null and the URLs below carry the
    // image id alone, without directory or library parameters.
    item["directory_id"] = nullptr;
    // Stays null when the image has no file entry, when the file names no directory, or when that
    // directory isn't among the names loaded.
    core::Json name = nullptr;
    if (file && file->watch_directory_id) {
      auto it = directory_names.find(*file->watch_directory_id);
      if (it != directory_names.end()) name = it->second;
    }
    item["directory_name"] = std::move(name);
    item["is_favorite"] = row.is_favorite;
    item["rating"] = row.rating;
    item["thumbnail_url"] = fmt::format("/api/images/{}/thumbnail", row.id);
    item["url"] = fmt::format("/api/images/{}/file", row.id);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace tessara::services::image_list
