#pragma once
// The list query of a library's own library.db, for items catalogued there rather than in a
// watched directory's database: the same filters (watch history and tags as subqueries of the one
// statement), limited to the caller's visible directories.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/time.h"
#include "db/sqlite.h"
#include "services/image_list/directory_query.h"
#include "services/image_list/list_filter.h"

namespace tessara::services::image_list {

// `visible`: none for no restriction, else the watch_directories ids the caller may see (an empty
// set answers nothing). The filter's library_id scopes the watch history and is compared as it is
// (callers normalise "primary" to the uuid). Throws AppError "Database error: ...".
ListPage list_library_db_images(db::Connection& lib, const ImageListFilter& filter,
                                const std::optional<std::vector<std::int64_t>>& visible,
                                core::SystemTime now = core::now_utc());

}  // namespace tessara::services::image_list
