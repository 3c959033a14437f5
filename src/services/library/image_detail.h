#pragma once
// One item's full record: its catalogue row, tags, file rows, a summary file status and ready-made
// URLs carrying its locator and current hash. Each call that reads the row counts one view.
// Blocking.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "db/library.h"
#include "services/library/item_locator.h"

namespace tessara::services {

// The image detail object, keys in ascending byte order. Without `directory_id` the item's
// directory is searched, then the library's legacy library.db tables. Throws AppError:
// "Library '{}' not found or not mounted", "Image {} not found in directory {}" (named directory
// without database or row), "Image not found" (searched and not found), a directory database's
// own failure, "Connection pool error: {}", "Database error: {}". Directories `visible` refuses
// count as absent.
core::Json image_detail(const db::LibraryRegistry& registry, std::int64_t image_id,
                        std::optional<std::int64_t> directory_id, const std::optional<std::string>& library_id,
                        const DirectoryVisible& visible = {});

}  // namespace tessara::services
