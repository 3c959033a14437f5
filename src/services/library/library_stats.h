#pragma once
// Library-wide counters over library.db and every directory database of one library. Figures are
// best effort: a directory database that cannot be opened, or a statement that fails, lowers a
// figure instead of failing the answer.
#include <cstdint>

#include "core/json.h"
#include "db/library.h"

namespace tessara::services {

// {"by_rating", "favorites", "missing_files", "queue": {"pending", "processing"}, "total_images",
// "total_tags", "watch_directories"}. Blocking. Throws only when no library.db connection can be
// had ("Connection pool error: {}"); that connection is held until the figures are built.
core::Json library_stats(const db::LibraryContext& library);

// Images that have no row in their database's image_tags, over every directory database.
// Blocking; never throws for a database that cannot be read.
std::int64_t untagged_image_count(const db::LibraryContext& library);

}  // namespace tessara::services
