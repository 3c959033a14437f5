/*
 * Deletes an item in an order that puts the catalogue first: rows, then files, then the cached
 * count, then the thumbnail and previews. remove_item_rows hands back the hash and paths, because
 * they can no longer be looked up once its transaction has committed. The steps after the commit
 * cannot bring the rows back.
 */
#include "services/library/image_deletion.h"

#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "core/app_error.h"
#include "db/text_rows.h"
#include "services/library/hash_usage.h"
#include "services/library/item_locator.h"
#include "services/media/thumbnails.h"
#include "services/media/video_preview.h"

namespace tessara::services {

std::optional<RemovedItemRows> remove_item_rows(db::Connection& conn, std::int64_t image_id, bool with_paths,
                                                bool readable_paths_only) {
  // Paths and rows in one write transaction: a failing statement leaves every row, and so every
  // file, in place.
  db::Transaction tx(conn, db::Transaction::Mode::Immediate);
  // Immediate mode has already taken the write lock, so no other connection can change the item
  // between these reads and the deletes.
  auto stored = conn.query_optional<std::string>("SELECT file_hash FROM images WHERE id = ?1", image_id);
  if (!stored) return std::nullopt;
  RemovedItemRows removed{std::move(*stored), {}};
  if (with_paths) {
    auto st = conn.prepare("SELECT original_path FROM image_files WHERE image_id = ?1");
    st.bind(1, image_id);
    removed.paths = readable_paths_only ? db::collect_readable_text_rows(st) : db::collect_text_rows(st);
  }
  conn.execute("DELETE FROM image_tags WHERE image_id = ?1", image_id);
  conn.execute("DELETE FROM image_files WHERE image_id = ?1", image_id);
  conn.execute("DELETE FROM images WHERE id = ?1", image_id);
  tx.commit();
  return removed;
}

void lower_image_count(const db::LibraryContext& library, std::int64_t directory_id) {
  try {
    auto lib_conn = library.pool.get();
    // A stored count of 0 gives MAX(0, -1) and stays 0.
    lib_conn->execute("UPDATE watch_directories SET image_count = MAX(0, image_count - 1) WHERE id = ?1",
                      directory_id);
  } catch (const std::exception&) {
  }
}

void run_image_deletion(const db::LibraryRegistry& registry, std::string_view library_id, std::int64_t directory_id,
                        std::int64_t image_id, bool delete_file) {
  const db::LibraryHandle library = db::require_library(registry, library_id);
  db::DbPool pool = existing_directory_pool(*library, directory_id);
  auto conn = pool.get();
  // Paths are read only when the files are to go too; otherwise the list is empty and the unlink
  // loop does nothing. A path that cannot be read fails the request before any row is deleted.
  auto removed = remove_item_rows(*conn, image_id, delete_file);
  if (!removed) throw core::AppError::not_found("Image not found");
  const std::string& hash = removed->file_hash;

  // A file that cannot be removed (gone, locked, a folder) stays; the catalogue no longer names it.
  for (const auto& p : removed->paths) ::unlink(p.c_str());
  lower_image_count(*library, directory_id);

  // Asked after the commit, so the deleted row cannot match and needs no exclusion. A copy in
  // another directory of the library keeps the thumbnail and previews they share.
  if (image_hash_in_library(*library, hash)) return;
  std::error_code ec;
  // The error_code form does not throw on a file system error, so the previews are still removed.
  std::filesystem::remove(thumbnail_path(library->root, hash), ec);
  remove_video_previews(library->root, hash);
}

}  // namespace tessara::services
