/*
 * Writes an item's rating or favourite mark into the images table of the database that holds it. A
 * rating without a directory id first searches the visible directory databases, then falls back to
 * the library's own database. Favourite changes commit in the directory database first; only then
 * is the cached counter in the library's database moved, through a separate connection and outside
 * that transaction.
 */
#include "services/library/item_marks.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/app_error.h"
#include "db/directory_db.h"
#include "db/sqlite.h"
#include "services/library/item_locator.h"
#include "services/library/watch_directories.h"

namespace tessara::services {

namespace {

constexpr std::string_view kRatingSql = "UPDATE images SET rating = ?1 WHERE id = ?2";
constexpr std::string_view kFavoriteSql = "UPDATE images SET is_favorite = ?1 WHERE id = ?2";

// Every directory database of the library holding an images row with this id; databases that
// cannot be opened or read are passed over, as the single-directory search does.
std::vector<std::int64_t> directories_holding(const db::LibraryContext& library, std::int64_t image_id,
                                              const DirectoryVisible& visible) {
  std::vector<std::int64_t> found;
  for (std::int64_t id : db::list_directory_db_ids(library.directory_dbs.directories())) {
    try {
      if (!admits(visible, library, id)) continue;
      db::DbPool pool = db::directory_db_pool(library.directory_dbs, id);
      auto conn = pool.get();
      if (conn->query_optional<std::int64_t>("SELECT id FROM images WHERE id = ?1 LIMIT 1", image_id))
        found.push_back(id);
    } catch (const std::exception&) {
    }
  }
  return found;
}

void move_favorite_counter(const db::LibraryContext& library, std::int64_t directory_id, bool is_favorite) {
  const std::int32_t step = is_favorite ? 1 : -1;
  auto conn = library.pool.get();
  // The floor keeps the cached count from going negative: removing a mark when the count is 0
  // gives MAX(0, 0 - 1) = 0.
  conn->execute("UPDATE watch_directories SET favorited_count = MAX(0, favorited_count + ?1) WHERE id = ?2", step,
                directory_id);
}

}  // namespace

bool is_content_rating(std::string_view rating) {
  static constexpr std::array<std::string_view, 5> kRatings{"pg", "pg13", "r", "x", "xxx"};
  for (auto r : kRatings)
    if (r == rating) return true;
  return false;
}

void set_image_rating(const db::LibraryContext& library, std::int64_t image_id, std::optional<std::int64_t> directory_id,
                      std::string_view rating, const DirectoryVisible& visible) {
  if (directory_id) {
    if (!admits(visible, library, *directory_id)) throw core::AppError::not_found("Directory not found");
    // A named directory is the only place looked at: rating another directory's item of the same
    // id would change the wrong picture.
    db::DbPool pool = existing_directory_pool(library, *directory_id);
    // SQLite counts a matched row as changed even when the value stays the same, so 0 here means
    // no such id, not a rating that was already set.
    if (pool.get()->execute(kRatingSql, rating, image_id) == 0) throw core::AppError::not_found("Image not found");
    return;
  }
  // Ids are unique only within one database, so all holders are gathered before anything is
  // written: with holders 3 and 7 the call is refused and neither row changes.
  const std::vector<std::int64_t> holders = directories_holding(library, image_id, visible);
  if (holders.size() > 1)
    throw core::AppError::bad_request(
        fmt::format("Image {} exists in several directories; directory_id is required", image_id));
  if (holders.size() == 1) {
    open_directory_pool(library, holders.front()).get()->execute(kRatingSql, rating, image_id);
    return;
  }
  // Reached only when no searched directory holds the id.
  if (library.pool.get()->execute(kRatingSql, rating, image_id) == 0)
    throw core::AppError::not_found("Image not found");
}

bool set_image_favorite(const db::LibraryRegistry& registry, const ImageLocator& locator, bool is_favorite) {
  const db::LibraryHandle library = select_library(registry, locator.library_id);
  if (!db::directory_db_exists(library->directory_dbs.directories(), locator.directory_id))
    throw core::AppError::not_found("Directory database not found");
  db::DbPool pool = open_directory_pool(*library, locator.directory_id);
  auto conn = pool.get();
  {
    // Immediate mode takes the write lock before the read. If two calls both set an unmarked item,
    // the second waits, reads true and returns early, so the counter gains 1 rather than 2.
    db::Transaction tx(*conn, db::Transaction::Mode::Immediate);
    bool current = false;
    try {
      current = conn->query_one<bool>("SELECT is_favorite FROM images WHERE id = ?1", locator.image_id);
    } catch (const std::exception&) {
      throw core::AppError::not_found("Image not found");
    }
    // Leaves before the commit with nothing written, and skips the counter, which must move only
    // on a real change.
    if (current == is_favorite) return is_favorite;
    conn->execute(kFavoriteSql, is_favorite, locator.image_id);
    tx.commit();
  }
  move_favorite_counter(*library, locator.directory_id, is_favorite);
  return is_favorite;
}

bool toggle_image_favorite_mark(const db::LibraryContext& library, std::int64_t directory_id, std::int64_t image_id) {
  db::DbPool pool = existing_directory_pool(library, directory_id);
  auto conn = pool.get();
  bool now = false;
  {
    db::Transaction tx(*conn, db::Transaction::Mode::Immediate);
    // An empty result means there is no row, while a NULL mark reads as 0, so toggling it stores
    // true and adds 1 to the counter.
    auto current = conn->query_optional<bool>("SELECT COALESCE(is_favorite, 0) FROM images WHERE id = ?1", image_id);
    if (!current) throw core::AppError::not_found("Image not found");
    now = !*current;
    conn->execute(kFavoriteSql, now, image_id);
    tx.commit();
  }
  // The new mark gives the direction: false to true adds 1, true to false takes 1 away.
  move_favorite_counter(library, directory_id, now);
  return now;
}

}  // namespace tessara::services
