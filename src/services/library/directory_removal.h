#pragma once
// Retiring what a watched directory contributed to its library beyond its own database.
#include <cstdint>

#include "db/library.h"

namespace tessara::services {

// Blocking. In one transaction of library.db: marks the directory's music tracks unavailable (the
// rows stay) and recomputes the artwork of the albums they served. Any failure rolls the whole
// change back and throws AppError ("Connection pool error: {}", "Database error: {}").
void remove_directory_data(const db::LibraryContext& library, std::int64_t directory_id);

}  // namespace tessara::services
