#pragma once
// Removing one item from its watched directory's catalogue, optionally with its files on disk, and
// its thumbnail and preview frames once no image of the library still shows that content. Blocking.
#include <cstdint>
#include <string_view>

#include "db/library.h"

namespace tessara::services {

// The item's rows go in one transaction; its files (with `delete_file`) are removed only after the
// commit, each failure ignored; then the directory's image_count is lowered (best effort, never
// below 0). Throws NotFound "Library '{}' not found or not mounted", "Directory not found",
// "Image not found"; Internal pool, database and image_hash_in_library errors.
void run_image_deletion(const db::LibraryRegistry& registry, std::string_view library_id, std::int64_t directory_id,
                        std::int64_t image_id, bool delete_file);

}  // namespace tessara::services
