#pragma once
// Removing one item from its watched directory's catalogue, optionally with its files on disk, and
// its thumbnail and preview frames once no image of the library still shows that content. Blocking.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/library.h"

namespace tessara::services {

// The item's rows go in one transaction; its files (with `delete_file`) are removed only after the
// commit, each failure ignored; then the directory's image_count is lowered (best effort, never
// below 0). Throws NotFound "Library '{}' not found or not mounted", "Directory not found",
// "Image not found"; Internal pool, database and image_hash_in_library errors.
void run_image_deletion(const db::LibraryRegistry& registry, std::string_view library_id, std::int64_t directory_id,
                        std::int64_t image_id, bool delete_file);

// What went with an item's rows: its content hash and (when asked for) its file paths.
struct RemovedItemRows {
  std::string file_hash;
  std::vector<std::string> paths;
};

// Removes the item's tags, file rows and images row in one write transaction, reading its hash
// and, with `with_paths`, its file paths first (`readable_paths_only`: a path that cannot be read
// is passed over instead of failing). Nothing when the item has no images row. Throws DbError; a
// failure leaves every row.
std::optional<RemovedItemRows> remove_item_rows(db::Connection& conn, std::int64_t image_id, bool with_paths,
                                                bool readable_paths_only = false);

// Lowers the directory's image_count by one, never below 0; a failure is passed over (the counter
// is a cache that the next rescan rewrites).
void lower_image_count(const db::LibraryContext& library, std::int64_t directory_id);

}  // namespace tessara::services
