/*
 * Finds the directories, pool, content hash and current file behind an item id.
 * existing_directory_pool checks for the database file before opening it, and
 * fetch_image_file_hash builds on that check. resolve_image_file_path gets the hash there first,
 * which is why it can then open the pool without checking again, and picks among the item's
 * recorded paths.
 */
#include "services/library/item_locator.h"

#include <system_error>
#include <vector>

#include "core/app_error.h"
#include "db/directory_db.h"
#include "services/media/file_identity.h"

namespace tessara::services {

namespace {

// A path that cannot be examined gives false instead of an exception, so the search moves on to
// the next one.
bool regular_file_at(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::vector<std::int64_t> job_directory_ids(const db::LibraryContext& library, std::optional<std::int64_t> directory_id,
                                            const DirectoryVisible& visible) {
  const std::filesystem::path& directories = library.directory_dbs.directories();
  if (directory_id) {
    // A refused directory gets the same error as an absent one, so the answer does not reveal that
    // it exists.
    if (!db::directory_db_exists(directories, *directory_id) || !admits(visible, library, *directory_id))
      throw core::AppError::not_found("Directory not found");
    return {*directory_id};
  }
  std::vector<std::int64_t> ids = db::list_directory_db_ids(directories);
  std::erase_if(ids, [&](std::int64_t id) { return !admits(visible, library, id); });
  return ids;
}

db::DbPool open_directory_pool(const db::LibraryContext& library, std::int64_t directory_id) {
  try {
    return db::directory_db_pool(library.directory_dbs, directory_id);
  } catch (const core::AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw core::AppError::internal(e.what());
  }
}

db::DbPool existing_directory_pool(const db::LibraryContext& library, std::int64_t directory_id) {
  if (!db::directory_db_exists(library.directory_dbs.directories(), directory_id))
    throw core::AppError::not_found("Directory not found");
  return open_directory_pool(library, directory_id);
}

std::string fetch_image_file_hash(const db::LibraryContext& library, std::int64_t directory_id,
                                  std::int64_t image_id) {
  db::DbPool pool = existing_directory_pool(library, directory_id);
  auto conn = pool.get();
  auto hash = conn->query_optional<std::string>("SELECT file_hash FROM images WHERE id = ?1", image_id);
  if (!hash) throw core::AppError::not_found("Image not found");
  return std::move(*hash);
}

ResolvedImageFile resolve_image_file_path(const db::LibraryContext& library, std::int64_t directory_id,
                                          std::int64_t image_id) {
  std::string hash = fetch_image_file_hash(library, directory_id, image_id);

  std::vector<std::string> paths;
  {
    // The inner block gives the connection back before any file is hashed, which can take long.
    db::DbPool pool = open_directory_pool(library, directory_id);
    auto conn = pool.get();
    auto st = conn->prepare_cached(
        "SELECT original_path FROM image_files WHERE image_id = ?1 AND file_exists = 1 ORDER BY id");
    st.bind(1, image_id);
    while (st.step()) paths.push_back(st.get<std::string>(0));
  }

  if (paths.empty()) throw core::AppError::not_found("Image file not found");
  if (paths.size() == 1) return {std::move(paths.front()), std::move(hash)};

  // Several places hold the item: the first that still is this version wins.
  bool any_regular = false;
  // Say A is missing, B is a regular file with other content and C matches: A is skipped, B sets
  // any_regular and C is returned. Without C the result is NotFound; with only missing files it is
  // the first path.
  for (const auto& p : paths) {
    if (!regular_file_at(p)) continue;
    any_regular = true;
    if (file_hash_matches(p, hash)) return {p, std::move(hash)};
  }
  if (any_regular) throw core::AppError::not_found("No file matches the current image version");
  return {std::move(paths.front()), std::move(hash)};
}

}  // namespace tessara::services
