/*
 * Supplies the per-item deletion step and leaves locating, counting and error collection to
 * run_batch. The step tries the directory's database and, where allowed, library.db; only when one
 * of them has given up the rows does it touch files, count and cached images, so an entry that
 * ends as not found unlinks nothing.
 */
#include "services/library/batch_deletion.h"

#include <unistd.h>

#include <system_error>

#include "core/app_error.h"
#include "services/library/image_deletion.h"
#include "services/library/item_locator.h"
#include "services/media/thumbnails.h"
#include "services/media/video_preview.h"

namespace tessara::services {

BatchOutcome run_batch_deletion(const db::LibraryRegistry& registry, const std::vector<BatchItemLocator>& items,
                                const std::vector<std::int64_t>& image_ids, bool delete_files,
                                const DirectoryVisible& visible) {
  auto handle = [&](std::int64_t image_id, const LocatedItem& item) {
    std::optional<RemovedItemRows> removed;
    bool from_directory = false;
    if (item.directory_id) {
      db::DbPool pool = open_directory_pool(*item.library, *item.directory_id);
      auto conn = pool.get();
      removed = remove_item_rows(*conn, image_id, delete_files, true);
      from_directory = removed.has_value();
      // A full locator names one directory, so a miss there is final; a bare id goes on to
      // library.db.
      if (!removed && item.by_locator) throw core::AppError::not_found("Image not found");
    }
    if (!removed) {
      auto conn = item.library->pool.get();
      removed = remove_item_rows(*conn, image_id, delete_files, true);
      if (!removed) throw core::AppError::not_found("Image not found");
    }
    // A file that cannot be removed stays; the catalogue no longer names it.
    for (const auto& p : removed->paths) ::unlink(p.c_str());
    if (from_directory) lower_image_count(*item.library, *item.directory_id);
    std::error_code ec;
    // With an error_code, a thumbnail that cannot be removed does not fail an entry whose rows are
    // already gone.
    std::filesystem::remove(thumbnail_path(item.library->root, removed->file_hash), ec);
    remove_video_previews(item.library->root, removed->file_hash);
    return true;
  };
  return run_batch(registry, items, image_ids, handle, visible);
}

}  // namespace tessara::services
