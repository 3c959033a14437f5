#pragma once
// Deleting chosen items, optionally with their files. Blocking.
#include <cstdint>
#include <vector>

#include "services/library/batch_items.h"

namespace tessara::services {

// Per entry: the item's rows go in one transaction (an item that no directory database holds is
// looked for in the primary library.db), its files (with `delete_files`) after the commit, its
// directory's image_count is lowered, then the thumbnail and preview folder of its content go.
// `counted` is the number of items deleted.
BatchOutcome run_batch_deletion(const db::LibraryRegistry& registry, const std::vector<BatchItemLocator>& items,
                                const std::vector<std::int64_t>& image_ids, bool delete_files,
                                const DirectoryVisible& visible = {});

}  // namespace tessara::services
