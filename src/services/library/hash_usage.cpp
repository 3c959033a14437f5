/*
 * Looks for a content hash in one directory database after another and stops at the first match,
 * so false is returned only after the whole list has been tried.
 */
#include "services/library/hash_usage.h"

#include "db/directory_db.h"
#include "services/library/item_locator.h"

namespace tessara::services {

bool image_hash_in_library(const db::LibraryContext& library, std::string_view file_hash,
                           std::optional<HashExclusion> exclude) {
  for (std::int64_t directory_id : db::list_directory_db_ids(library.directory_dbs.directories())) {
    // Opened outside the try, so a failure here reaches the caller instead of passing for an
    // unused hash.
    db::DbPool pool = open_directory_pool(library, directory_id);
    auto conn = pool.get();
    try {
      // The exclusion holds in its own directory only: with directory 3 and image 7 excluded,
      // image 7 of directory 5 still counts.
      const bool excluded = exclude && exclude->directory_id == directory_id;
      const bool found =
          excluded ? conn->query_optional<std::int64_t>(
                             "SELECT 1 FROM images WHERE file_hash = ?1 AND id != ?2 LIMIT 1", file_hash,
                             exclude->image_id)
                         .has_value()
                   : conn->query_optional<std::int64_t>("SELECT 1 FROM images WHERE file_hash = ?1 LIMIT 1", file_hash)
                         .has_value();
      if (found) return true;
    } catch (const db::DbError&) {
      // An unreadable database says nothing about the hash; the others still may.
    }
  }
  return false;
}

}  // namespace tessara::services
