#pragma once
// Further libraries in other folders: the `mounted_libraries` rows of the primary library.db and
// the registry entries of the mounted ones. Every function here blocks (database and file work) and
// throws core::AppError with the texts the /api/libraries routes answer.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "db/library.h"

namespace tessara::services {

struct AddLibraryRequest {
  std::string path;
  std::string name;
  bool auto_mount = true;
  bool create_new = false;
};

struct UpdateLibraryRequest {
  std::optional<std::string> name;
  std::optional<bool> auto_mount;
};

// {"directories", "tags", "total_images"} from the library's own library.db; a failing query
// counts 0, only a missing connection fails.
core::Json library_summary_counts(const db::LibraryContext& library);

// "primary" or the primary's own uuid.
bool names_primary_library(const db::LibraryRegistry& registry, std::string_view uuid);

// {"libraries": [...]}: the primary first, then the rows by mount_order, created_at.
core::Json list_libraries(const db::LibraryRegistry& registry);
core::Json get_library(const db::LibraryRegistry& registry, std::string_view uuid);
// Creates or opens the folder, inserts its row and mounts it. The row and the answer carry the
// folder's canonical path; the data directory (in any spelling) and a folder holding the primary's
// uuid are refused before anything is created or opened.
core::Json add_library(db::LibraryRegistry& registry, const AddLibraryRequest& request);
core::Json mount_library(db::LibraryRegistry& registry, std::string_view uuid);
core::Json unmount_library(db::LibraryRegistry& registry, std::string_view uuid);
core::Json remove_library(db::LibraryRegistry& registry, std::string_view uuid);
core::Json update_library(const db::LibraryRegistry& registry, std::string_view uuid,
                          const UpdateLibraryRequest& request);

}  // namespace tessara::services
