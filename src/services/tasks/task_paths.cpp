/*
 * Tells whether a folder's drive is reachable and finds the stored path of an image's file in its
 * directory's own database.
 */
#include "services/tasks/task_paths.h"

#include <system_error>

namespace tessara::services {

namespace fs = std::filesystem;

bool path_or_ancestor_exists(const fs::path& path, const MountRoots& mounts) {
  // A path that is merely missing still gives true; only the offline verdict gives false.
  return check_file_availability(path, mounts) != FileAvailability::DriveOffline;
}

std::optional<std::string> lookup_image_file_path(const db::LibraryContext& library, std::int64_t directory_id,
                                                  std::int64_t image_id) {
  // A look-up must not create <id>.db for a directory that has none.
  if (!db::directory_db_exists(library.directory_dbs.directories(), directory_id)) return std::nullopt;
  // Opening the pool, taking a connection and querying all sit inside the try, so a failure in any
  // of them reads as "no file".
  try {
    auto pool = db::directory_db_pool(library.directory_dbs, directory_id);
    auto conn = pool.get();
    // Availability is the flag stored in the row, not a fresh look at the disk. Without an ORDER
    // BY, which of several available files is returned is not fixed.
    return conn->query_optional<std::string>(
        "SELECT original_path FROM image_files WHERE image_id = ?1 AND file_exists = 1 LIMIT 1", image_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tessara::services
