#pragma once
// Tag post counts: tags live in library.db, their links in every directory database of the
// library, so a tag's post_count is the sum of its links over all those files.
#include <cstdint>
#include <set>

#include "db/library.h"

namespace tessara::services {

// Blocking. Recounts the given tags over the directory database files of the library (one counting
// statement per file) and writes every total, 0 included, in one library.db transaction. A file
// that cannot be opened or read is left out with a Warn line. Holds tag_count_refresh_lock; an
// empty set returns at once. Throws AppError ("Database error: {}", "Connection pool error: {}");
// nothing is written then.
void refresh_tag_post_counts(const db::LibraryContext& library, const std::set<std::int64_t>& tag_ids);

}  // namespace tessara::services
