#include "services/library/image_detail.h"

#include <exception>
#include <vector>

#include <fmt/format.h>

#include "core/app_error.h"
#include "core/text.h"
#include "db/directory_db.h"
#include "services/library/item_locator.h"
#include "services/media/file_identity.h"
#include "services/media/media_kinds.h"

namespace tessara::services {

namespace {

using core::Json;

// duration, sampler, steps and cfg_scale are selected as well but have no member.
constexpr const char* kRowSql =
    "SELECT id, filename, original_filename, file_hash, width, height, file_size, duration, rating, "
    "is_favorite, prompt, negative_prompt, model_name, sampler, seed, steps, cfg_scale, source_url, "
    "num_faces, min_detected_age, max_detected_age, detected_ages, age_detection_data, view_count, "
    "created_at, import_source FROM images WHERE id = ?1";

template <class T>
Json nullable(const db::Statement& st, int col) {
  auto v = st.get<std::optional<T>>(col);
  return v ? Json(*v) : Json(nullptr);
}

// The row's members; a NULL id, filename or file_hash, or a value of the wrong storage class,
// throws "Database error: ...".
Json row_members(const db::Statement& st) {
  Json o = Json::object();
  o["id"] = st.get<std::int64_t>(0);
  o["filename"] = st.get<std::string>(1);
  o["original_filename"] = nullable<std::string>(st, 2);
  o["file_hash"] = st.get<std::string>(3);
  o["width"] = nullable<int>(st, 4);
  o["height"] = nullable<int>(st, 5);
  o["file_size"] = nullable<std::int64_t>(st, 6);
  o["rating"] = nullable<std::string>(st, 8);
  o["is_favorite"] = st.get<std::optional<std::int64_t>>(9).value_or(0) != 0;
  o["prompt"] = nullable<std::string>(st, 10);
  o["negative_prompt"] = nullable<std::string>(st, 11);
  o["model_name"] = nullable<std::string>(st, 12);
  o["seed"] = nullable<std::string>(st, 14);
  o["source_url"] = nullable<std::string>(st, 17);
  o["num_faces"] = nullable<int>(st, 18);
  o["min_detected_age"] = nullable<int>(st, 19);
  o["max_detected_age"] = nullable<int>(st, 20);
  o["detected_ages"] = nullable<std::string>(st, 21);
  o["age_detection_data"] = nullable<std::string>(st, 22);
  o["view_count"] = st.get<std::optional<int>>(23).value_or(0);
  o["created_at"] = nullable<std::string>(st, 24);
  o["import_source"] = nullable<std::string>(st, 25);
  return o;
}

// The row as an object, or nothing when the table has no such id.
std::optional<Json> read_row(db::Connection& conn, std::int64_t image_id) {
  auto st = conn.prepare_cached(kRowSql);
  st.bind(1, image_id);
  if (!st.step()) return std::nullopt;
  return row_members(st);
}

// One view per request that read the row. A failed count must not fail the answer.
void count_view(db::Connection& conn, std::int64_t image_id) {
  try {
    conn.execute("UPDATE images SET view_count = COALESCE(view_count, 0) + 1 WHERE id = ?1", image_id);
  } catch (const std::exception&) {
  }
}

// Tag links live in the directory database, names in library.db. The directory connection is the
// request's own: asking its pool for a second one could wait on requests holding the rest.
Json read_tags(db::Connection& dir_conn, const db::LibraryContext& library, std::int64_t image_id) {
  auto lib_conn = library.pool.get();
  std::vector<std::int64_t> ids;
  {
    auto st = dir_conn.prepare_cached("SELECT tag_id FROM image_tags WHERE image_id = ?1");
    st.bind(1, image_id);
    while (st.step()) {
      if (st.column_type(0) != db::ColumnType::Integer) continue;
      ids.push_back(st.get<std::int64_t>(0));
    }
  }
  Json tags = Json::array();
  if (ids.empty()) return tags;

  std::string placeholders;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) placeholders += ',';
    placeholders += fmt::format("?{}", i + 1);
  }
  auto st = lib_conn->prepare(
      fmt::format("SELECT name, category FROM tags WHERE id IN ({}) ORDER BY category, name", placeholders));
  for (std::size_t i = 0; i < ids.size(); ++i) st.bind(static_cast<int>(i + 1), ids[i]);
  while (st.step()) {
    if (st.column_type(0) != db::ColumnType::Text || st.column_type(1) != db::ColumnType::Text) continue;
    tags.push_back(Json{{"category", st.get<std::string>(1)}, {"name", st.get<std::string>(0)}});
  }
  return tags;
}

Json read_files(db::Connection& dir_conn, std::int64_t image_id) {
  Json files = Json::array();
  auto st = dir_conn.prepare_cached("SELECT original_path, file_exists, file_status FROM image_files WHERE image_id = ?1");
  st.bind(1, image_id);
  while (st.step()) {
    try {
      files.push_back(Json{{"exists", st.get<std::int64_t>(1) != 0},
                           {"path", st.get<std::string>(0)},
                           {"status", st.get<std::string>(2)}});
    } catch (const db::DbError&) {
      // an unreadable file row is left out
    }
  }
  return files;
}

// A picture imported while its decoder could not be had (a decoder module libvips failed to load
// then) was stored without a size. Decoders load again when asked for, so its header is read now,
// from its first file that is there, and kept. Videos wait for the import completion's probe.
void fill_missing_size(db::Connection& conn, Json& row, const Json& files, std::int64_t image_id) {
  if (!row["width"].is_null() && !row["height"].is_null()) return;
  for (const Json& file : files) {
    if (!file["exists"].get<bool>()) continue;
    const std::string path = file["path"].get<std::string>();
    if (is_video_file(path) || is_music_file(path)) return;
    const auto size = read_media_dimensions(path);
    if (!size) return;
    row["width"] = size->first;
    row["height"] = size->second;
    try {
      conn.execute("UPDATE images SET width = ?1, height = ?2 WHERE id = ?3", static_cast<std::int64_t>(size->first),
                   static_cast<std::int64_t>(size->second), image_id);
    } catch (const std::exception&) {
      // the answer has it; the next read tries again
    }
    return;
  }
}

// The object of an item read from a directory database, on that database's connection.
Json directory_item(db::Connection& conn, Json row, const db::LibraryContext& library, std::int64_t directory_id,
                    std::int64_t image_id) {
  count_view(conn, image_id);
  row["tags"] = read_tags(conn, library, image_id);
  Json files = read_files(conn, image_id);
  fill_missing_size(conn, row, files, image_id);
  row["file_status"] = files.empty() ? Json("unknown") : files.front()["status"];
  row["files"] = std::move(files);
  row["directory_id"] = directory_id;
  row["library_id"] = library.uuid;

  const std::string encoded_library = core::percent_encode(library.uuid);
  const std::string hash = row["file_hash"].get<std::string>();
  row["thumbnail_url"] = fmt::format("/api/images/{}/thumbnail?directory_id={}&library_id={}&file_hash={}", image_id,
                                     directory_id, encoded_library, hash);
  row["url"] = fmt::format("/api/images/{}/file?directory_id={}&library_id={}&file_hash={}", image_id, directory_id,
                           encoded_library, hash);
  return row;
}

// The legacy single-database tables: no locator, no tags or files.
Json library_db_item(const db::LibraryContext& library, std::int64_t image_id) {
  auto conn = library.pool.get();
  auto row = read_row(*conn, image_id);
  if (!row) throw core::AppError::not_found("Image not found");
  const std::int64_t id = (*row)["id"].get<std::int64_t>();
  (*row)["tags"] = Json::array();
  (*row)["files"] = Json::array();
  (*row)["file_status"] = "unknown";
  (*row)["thumbnail_url"] = fmt::format("/api/images/{}/thumbnail", id);
  (*row)["url"] = fmt::format("/api/images/{}/file", id);
  count_view(*conn, image_id);
  return std::move(*row);
}

}  // namespace

Json image_detail(const db::LibraryRegistry& registry, std::int64_t image_id, std::optional<std::int64_t> directory_id,
                  const std::optional<std::string>& library_id, const DirectoryVisible& visible) {
  const db::LibraryHandle library = library_id ? db::require_library(registry, *library_id) : registry.primary();

  if (directory_id) {
    auto not_in_directory = [&] {
      return core::AppError::not_found(fmt::format("Image {} not found in directory {}", image_id, *directory_id));
    };
    if (!db::directory_db_exists(library->directory_dbs.directories(), *directory_id) ||
        !admits(visible, *library, *directory_id))
      throw not_in_directory();
    db::DbPool pool = open_directory_pool(*library, *directory_id);
    auto conn = pool.get();
    auto row = read_row(*conn, image_id);
    if (!row) throw not_in_directory();
    return directory_item(*conn, std::move(*row), *library, *directory_id, image_id);
  }

  const auto accept = [&](std::int64_t id) { return admits(visible, *library, id); };
  if (auto found = db::find_image_directory(library->directory_dbs, image_id, accept)) {
    db::DbPool pool = open_directory_pool(*library, *found);
    auto conn = pool.get();
    if (auto row = read_row(*conn, image_id)) return directory_item(*conn, std::move(*row), *library, *found, image_id);
  }
  return library_db_item(*library, image_id);
}

}  // namespace tessara::services
