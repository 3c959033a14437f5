/*
 * Brings what is derived from one file's content up to date, in the order hash, row, thumbnail.
 * The hash is needed first because it is stored in the row and also names the thumbnail; the row
 * comes before the thumbnail, so trouble with the picture cannot hold back the new hash.
 */
#include "services/tasks/refresh_hash.h"

#include <system_error>

#include <sys/stat.h>

#include "core/app_error.h"
#include "db/directory_db.h"
#include "services/media/file_identity.h"
#include "services/media/media_kinds.h"
#include "services/media/thumbnails.h"

namespace tessara::services {

namespace fs = std::filesystem;
using core::AppError;

void refresh_hash_and_dimensions(const std::string& image_path, const db::LibraryHandle& library,
                                 std::int64_t directory_id, std::int64_t image_id) {
  struct stat st {};
  if (image_path.empty() || ::stat(image_path.c_str(), &st) != 0) return;

  std::optional<db::DbPool> pool;
  try {
    pool = db::directory_db_pool(library->directory_dbs, directory_id);
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw AppError::internal(e.what());
  }
  auto conn = pool->get();

  std::string hash;
  try {
    hash = full_file_hash(image_path);
  } catch (const platform::IoError& e) {
    throw hash_error(e);
  }
  // Without readable dimensions only the hash is replaced; width and height keep their stored
  // values.
  if (auto size = read_media_dimensions(image_path)) {
    conn->execute("UPDATE images SET file_hash = ?1, width = ?2, height = ?3 WHERE id = ?4", hash,
                  static_cast<std::int64_t>(size->first), static_cast<std::int64_t>(size->second), image_id);
  } else {
    conn->execute("UPDATE images SET file_hash = ?1 WHERE id = ?2", hash, image_id);
  }

  std::error_code ec;
  fs::create_directories(thumbnails_dir(library->root), ec);
  const fs::path thumb = thumbnail_path(library->root, hash);
  // The name comes from the content hash, so changed content gets a new path, and images with
  // identical bytes share one thumbnail.
  if (fs::exists(thumb, ec)) return;
  if (is_video_file(image_path))
    generate_video_thumbnail(image_path, thumb.string(), kThumbnailSize);
  else
    generate_image_thumbnail(image_path, thumb.string(), kThumbnailSize);
}

}  // namespace tessara::services
