#pragma once
// Whether content is still shown by some image of a library: a thumbnail or preview folder named
// by a content hash may go only when no image of the library has that hash any more. Blocking.
#include <cstdint>
#include <optional>
#include <string_view>

#include "db/library.h"

namespace tessara::services {

// An image to leave out of the search: one id in one directory database.
struct HashExclusion {
  std::int64_t directory_id = 0;
  std::int64_t image_id = 0;
};

// True when an images row of any directory database of the library (in listing order) has
// `file_hash`, the excluded image apart. A directory database that cannot be opened ends the search
// with Internal (its own text), a check-out failure with "Connection pool error: {}"; a query that
// fails counts as no row. library.db is not searched.
bool image_hash_in_library(const db::LibraryContext& library, std::string_view file_hash,
                           std::optional<HashExclusion> exclude = std::nullopt);

}  // namespace tessara::services
