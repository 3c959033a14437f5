#pragma once
// ImageListItem: the JSON object that stands for one image or video in the list replies, with the
// two row shapes it is written from (a directory database's and a library.db's), how those rows
// are read, and the two item writers.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "db/sqlite.h"

namespace tessara::services::image_list {

// How one selected column must read for its row to count as readable. A row with any column that
// does not read is skipped without a message (it still counts in the totals).
enum class ColumnRule : std::uint8_t {
  ReqInt64,  // INTEGER
  ReqText,   // TEXT
  ReqBool,   // INTEGER (non-zero is true)
  OptText,   // TEXT or NULL
  OptInt32,  // NULL or an INTEGER within the signed 32-bit range
  OptInt64,  // INTEGER or NULL
  OptReal,   // REAL, INTEGER or NULL
  OptBool,   // INTEGER or NULL
};

struct ColumnSpec {
  std::string_view expr;
  ColumnRule rule;
};

// The columns of a directory database's page statement, in reading order.
inline constexpr std::array<ColumnSpec, 23> kDirectoryRowColumns{{
    {"i.id", ColumnRule::ReqInt64},
    {"i.filename", ColumnRule::ReqText},
    {"i.original_filename", ColumnRule::OptText},
    {"i.file_hash", ColumnRule::ReqText},
    {"i.width", ColumnRule::OptInt32},
    {"i.height", ColumnRule::OptInt32},
    {"i.file_size", ColumnRule::OptInt64},
    {"i.duration", ColumnRule::OptReal},
    {"i.rating", ColumnRule::OptText},
    {"i.is_favorite", ColumnRule::OptBool},
    {"i.prompt", ColumnRule::OptText},
    {"i.negative_prompt", ColumnRule::OptText},
    {"i.model_name", ColumnRule::OptText},
    {"i.sampler", ColumnRule::OptText},
    {"i.seed", ColumnRule::OptText},
    {"i.steps", ColumnRule::OptInt32},
    {"i.cfg_scale", ColumnRule::OptReal},
    {"i.num_faces", ColumnRule::OptInt32},
    {"i.min_detected_age", ColumnRule::OptInt32},
    {"i.max_detected_age", ColumnRule::OptInt32},
    {"i.created_at", ColumnRule::OptText},
    {"i.import_source", ColumnRule::OptText},
    {"i.file_modified_at", ColumnRule::OptText},
}};

// The columns of library.db's page statement, in reading order.
inline constexpr std::array<ColumnSpec, 22> kLibraryRowColumns{{
    {"i.id", ColumnRule::ReqInt64},
    {"i.filename", ColumnRule::ReqText},
    {"i.original_filename", ColumnRule::OptText},
    {"i.file_hash", ColumnRule::ReqText},
    {"i.width", ColumnRule::OptInt32},
    {"i.height", ColumnRule::OptInt32},
    {"i.file_size", ColumnRule::OptInt64},
    {"i.duration", ColumnRule::OptReal},
    {"i.rating", ColumnRule::ReqText},
    {"i.is_favorite", ColumnRule::ReqBool},
    {"i.prompt", ColumnRule::OptText},
    {"i.negative_prompt", ColumnRule::OptText},
    {"i.model_name", ColumnRule::OptText},
    {"i.sampler", ColumnRule::OptText},
    {"i.seed", ColumnRule::OptText},
    {"i.steps", ColumnRule::OptInt32},
    {"i.cfg_scale", ColumnRule::OptReal},
    {"i.num_faces", ColumnRule::OptInt32},
    {"i.min_detected_age", ColumnRule::OptInt32},
    {"i.max_detected_age", ColumnRule::OptInt32},
    {"i.created_at", ColumnRule::OptText},
    {"i.import_source", ColumnRule::OptText},
}};

// "i.id, i.filename, ..."
std::string select_list(std::span<const ColumnSpec> columns);
// An SQL expression that is 1 exactly when every column reads under its rule (what
// column_readable checks on a fetched row), so a statement can tell readability without the row.
std::string readable_sql(std::span<const ColumnSpec> columns);
// Whether column `col` of the current row reads under `rule`.
bool column_readable(const db::Statement& st, int col, ColumnRule rule);

struct DirectoryImageRow {
  std::int64_t id = 0;
  std::string filename;
  std::optional<std::string> original_filename;
  std::string file_hash;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::optional<std::int64_t> file_size;
  std::optional<double> duration;
  std::optional<std::string> rating;
  std::optional<bool> is_favorite;
  std::optional<std::string> prompt;
  std::optional<std::string> negative_prompt;
  std::optional<std::string> model_name;
  std::optional<std::string> sampler;
  std::optional<std::string> seed;
  std::optional<std::int32_t> steps;
  std::optional<double> cfg_scale;
  std::optional<std::int32_t> num_faces;
  std::optional<std::int32_t> min_detected_age;
  std::optional<std::int32_t> max_detected_age;
  std::optional<std::string> created_at;
  std::optional<std::string> import_source;
  std::optional<std::string> file_modified_at;
};

struct LibraryDbImageRow {
  std::int64_t id = 0;
  std::string filename;
  std::optional<std::string> original_filename;
  std::string file_hash;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::optional<std::int64_t> file_size;
  std::optional<double> duration;
  std::string rating;
  bool is_favorite = false;
  std::optional<std::string> prompt;
  std::optional<std::string> negative_prompt;
  std::optional<std::string> model_name;
  std::optional<std::string> sampler;
  std::optional<std::string> seed;
  std::optional<std::int32_t> steps;
  std::optional<double> cfg_scale;
  std::optional<std::int32_t> num_faces;
  std::optional<std::int32_t> min_detected_age;
  std::optional<std::int32_t> max_detected_age;
  std::optional<std::string> created_at;
  std::optional<std::string> import_source;
};

// The current row of a statement selecting kDirectoryRowColumns (resp. kLibraryRowColumns) first,
// or nothing when it does not read.
std::optional<DirectoryImageRow> read_directory_row(const db::Statement& st);
std::optional<LibraryDbImageRow> read_library_row(const db::Statement& st);
// Whether read_directory_row would read the current row (without reading it).
bool directory_row_readable(const db::Statement& st);

// One image's first file row.
struct FileEntry {
  std::string original_path;
  std::string file_status;
  std::optional<std::int64_t> watch_directory_id;  // library.db rows only
};
using FilesByImage = std::unordered_map<std::int64_t, FileEntry>;
// image id -> its tag objects {"category","name"} in link order.
using TagsByImage = std::unordered_map<std::int64_t, std::vector<core::Json>>;
using DirectoryNames = std::unordered_map<std::int64_t, std::string>;

std::vector<core::Json> build_directory_image_items(const std::vector<DirectoryImageRow>& rows,
                                                   const FilesByImage& files_by_image,
                                                   const TagsByImage& tags_by_image, std::int64_t directory_id,
                                                   const std::optional<std::string>& library_id,
                                                   const std::optional<std::string>& directory_name);

std::vector<core::Json> build_library_db_image_items(const std::vector<LibraryDbImageRow>& rows,
                                                     const FilesByImage& files_by_image,
                                                     const DirectoryNames& directory_names,
                                                     const TagsByImage& tags_by_image);

// "/api/images/{id}/{what}?directory_id={}&library_id={}&file_hash={}" with the texts as given.
std::string directory_media_url(std::string_view what, std::int64_t image_id, std::int64_t directory_id,
                                std::string_view library_id_text, std::string_view file_hash_text);

}  // namespace tessara::services::image_list
