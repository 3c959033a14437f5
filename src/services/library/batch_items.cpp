/*
 * Turns batch entries into located items and feeds them to the caller's handler one at a time.
 * run_batch walks the locators and then the bare ids, and run_entry picks the matching locate
 * overload by the entry's type. Locating and handling share one try block, so an AppError from
 * either becomes that entry's error, while other exceptions leave the batch.
 */
#include "services/library/batch_items.h"

#include "core/app_error.h"
#include "services/library/watch_directories.h"

namespace tessara::services {

std::vector<std::int64_t> image_directories(const db::DirectoryDbs& dbs, std::int64_t image_id, std::size_t limit,
                                            const std::function<bool(std::int64_t)>& accept) {
  std::vector<std::int64_t> found;
  for (const auto id : db::list_directory_db_ids(dbs.directories())) {
    // Tested before the next database is opened: with a limit of 2 and hits in the first two, the
    // third is not opened.
    if (found.size() >= limit) break;
    try {
      // A throw from accept passes the directory over, like a database that cannot be read.
      if (accept && !accept(id)) continue;
      auto pool = db::directory_db_pool(dbs, id);
      auto conn = pool.get();
      if (conn->query_optional<std::int64_t>("SELECT 1 FROM images WHERE id = ?1", image_id)) found.push_back(id);
    } catch (const std::exception&) {
    }
  }
  return found;
}

namespace {

LocatedItem locate(const db::LibraryRegistry& registry, const BatchItemLocator& item, const DirectoryVisible& visible) {
  LocatedItem located{select_library(registry, item.library_id), item.directory_id, true};
  // Existence is tested first, so admits is not asked about a directory without a database; both
  // refusals give the same text.
  if (!db::directory_db_exists(located.library->directory_dbs.directories(), item.directory_id) ||
      !admits(visible, *located.library, item.directory_id))
    throw core::AppError::not_found("Directory not found");
  return located;
}

LocatedItem locate(const db::LibraryRegistry& registry, std::int64_t image_id, const DirectoryVisible& visible) {
  LocatedItem located{registry.primary(), std::nullopt, false};
  const auto accept = [&](std::int64_t id) { return admits(visible, *located.library, id); };
  // Two hits are enough to prove the id ambiguous: held by directories 4, 7 and 9, listed in that
  // order, it ends the scan after 7.
  const auto dirs = image_directories(located.library->directory_dbs, image_id, 2, accept);
  if (dirs.size() > 1)
    throw core::AppError::bad_request("Image " + std::to_string(image_id) +
                                      " exists in several directories; directory_id is required");
  if (!dirs.empty()) located.directory_id = dirs.front();
  return located;
}

template <class Entry>
void run_entry(BatchOutcome& out, const db::LibraryRegistry& registry, std::int64_t image_id, const Entry& entry,
               const std::function<bool(std::int64_t, const LocatedItem&)>& handle, const DirectoryVisible& visible) {
  try {
    if (handle(image_id, locate(registry, entry, visible))) ++out.counted;
  } catch (const core::AppError& e) {
    out.errors.push_back(core::Json{{"error", e.display()}, {"id", image_id}});
  }
}

}  // namespace

BatchOutcome run_batch(const db::LibraryRegistry& registry, const std::vector<BatchItemLocator>& items,
                       const std::vector<std::int64_t>& image_ids,
                       const std::function<bool(std::int64_t image_id, const LocatedItem& item)>& handle,
                       const DirectoryVisible& visible) {
  BatchOutcome out;
  for (const auto& item : items) run_entry(out, registry, item.image_id, item, handle, visible);
  for (const auto id : image_ids) run_entry(out, registry, id, id, handle, visible);
  return out;
}

}  // namespace tessara::services
