#pragma once
// The import-completion step of an extract_metadata task: re-reads one image's file, stores the
// hash of its whole content and its dimensions, and makes its thumbnail when there is none yet.
#include <cstdint>
#include <string>

#include "db/library.h"

namespace tessara::services {

// Blocking. A path that cannot be stat'ed (gone, or empty) changes nothing. Throws AppError: the
// directory database's own failure, "Connection pool error: {}", "Hash error: {}",
// "Database error: {}". Thumbnail failures are ignored.
void refresh_hash_and_dimensions(const std::string& image_path, const db::LibraryHandle& library,
                                 std::int64_t directory_id, std::int64_t image_id);

}  // namespace tessara::services
