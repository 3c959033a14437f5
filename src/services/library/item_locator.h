#pragma once
// The item locator: an image or video is addressed by its id, the watched directory whose own
// database holds it and the library owning that directory (ids are unique only within one
// directory database). These lookups read the directory database and choose the item's current
// file; they never create a directory database and write nothing. All block.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/library.h"
#include "db/pool.h"

namespace tessara::services {

// Whether the caller of a request may see a watched directory of a library; a directory it may
// not see is treated as absent. Empty: every directory. Blocking (may read library.db).
using DirectoryVisible = std::function<bool(const db::LibraryContext& library, std::int64_t directory_id)>;

// True when `visible` is empty or admits the directory.
inline bool admits(const DirectoryVisible& visible, const db::LibraryContext& library, std::int64_t directory_id) {
  return !visible || visible(library, directory_id);
}

// The directories a job over a library covers: the given one, or every directory database that
// `visible` admits. NotFound "Directory not found" for a given one without a database or one
// `visible` refuses.
std::vector<std::int64_t> job_directory_ids(const db::LibraryContext& library, std::optional<std::int64_t> directory_id,
                                            const DirectoryVisible& visible);

struct ResolvedImageFile {
  std::string path;       // original_path of the chosen image_files row
  std::string file_hash;  // the item's stored file_hash
};

// The directory's pool after checking that its database file exists: NotFound "Directory not
// found" when it does not (nothing is created); an open failure becomes Internal with its own text.
db::DbPool existing_directory_pool(const db::LibraryContext& library, std::int64_t directory_id);

// The opened pool of a directory known to exist; an open failure becomes Internal with its own text.
db::DbPool open_directory_pool(const db::LibraryContext& library, std::int64_t directory_id);

// The item's stored file_hash. Throws AppError: "Directory not found", "Image not found",
// the pool's failure, "Connection pool error: {}", "Database error: {}".
std::string fetch_image_file_hash(const db::LibraryContext& library, std::int64_t directory_id,
                                  std::int64_t image_id);

// The item's current file among its rows with file_exists = 1, in id order: the only one as it
// stands, else the first that is a regular file with the item's content. When several rows exist
// and none matches, "No file matches the current image version" if any of them is a regular file,
// otherwise the first row (its file is gone or its drive away: the caller tells which).
// Throws the errors of fetch_image_file_hash and "Image file not found".
ResolvedImageFile resolve_image_file_path(const db::LibraryContext& library, std::int64_t directory_id,
                                          std::int64_t image_id);

}  // namespace tessara::services
