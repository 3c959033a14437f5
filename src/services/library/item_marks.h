#pragma once
// The two curation marks of an item: its content rating and its favourite mark, with the watched
// directory's cached favourite counter. All calls block; run them on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/library.h"
#include "services/library/item_locator.h"

namespace tessara::services {

// One of "pg", "pg13", "r", "x", "xxx", compared byte for byte.
bool is_content_rating(std::string_view rating);

// Sets the rating of item `image_id`. With `directory_id` only that directory's database is
// consulted: NotFound "Directory not found" without its file, "Image not found" without the row.
// Without it, the one directory database holding the id (BadRequest "Image {} exists in several
// directories; directory_id is required" when several do), else library.db's own images table,
// else NotFound "Image not found". Directories `visible` refuses count as absent.
void set_image_rating(const db::LibraryContext& library, std::int64_t image_id, std::optional<std::int64_t> directory_id,
                      std::string_view rating, const DirectoryVisible& visible = {});

struct ImageLocator {
  std::int64_t image_id = 0;
  std::int64_t directory_id = 0;
  std::optional<std::string> library_id;
};

// Sets the favourite mark and moves the directory's favorited_count by one (never below 0) when it
// really changed; returns the mark now stored. The read-compare-write is one write transaction of
// the directory database, so concurrent calls for one item move the counter once. Throws
// NotFound "Directory database not found" / "Image not found", Internal pool and database errors.
bool set_image_favorite(const db::LibraryRegistry& registry, const ImageLocator& locator, bool is_favorite);

// Flips the favourite mark (moving the counter the same way); returns the new mark. Throws
// NotFound "Directory not found" / "Image not found", Internal pool and database errors.
bool toggle_image_favorite_mark(const db::LibraryContext& library, std::int64_t directory_id, std::int64_t image_id);

}  // namespace tessara::services
