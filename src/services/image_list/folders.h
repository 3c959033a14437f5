#pragma once
// The folder view of the image list: the items of every visible directory database grouped by
// their import_source, counted over the items that pass the request's filters, each folder with
// its newest matching item as cover. Items without an import source (NULL or empty) form the
// folder "Unfiled", listed after every named one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "db/library.h"
#include "services/image_list/assembly.h"

namespace tessara::services::image_list {

// The folder view's request, already checked and derived (tag and rating lists, page, page size).
struct FolderListRequest {
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
  std::vector<std::string> ratings;
  bool favorites_only = false;
  std::vector<std::string> tags;
  std::int64_t page = 1;
  std::int64_t per_page = 50;
  std::int64_t offset = 0;
  std::optional<std::string> media_type;
  std::optional<std::string> filename;
  std::optional<std::int32_t> min_height;
  std::optional<std::string> orientation;
  std::optional<std::int32_t> min_duration;
  std::optional<std::int32_t> max_duration;
  std::optional<std::string> watched_status;
  std::optional<std::string> timeframe;
};

struct FolderPage {
  std::vector<core::Json> folders;
  std::int64_t total = 0;
};

// Throws AppError: "Library '{}' not found or not mounted", "Connection pool error: ...", the
// visibility query's errors, "Database error: ..." for a failed watch-history statement. A directory
// whose database cannot be opened is left out with a warning (throttled by `warnings`, else by the
// process-wide throttle).
FolderPage collect_image_folders(const db::LibraryRegistry& registry, const VisibilityQuery& visibility,
                                 const FolderListRequest& request, core::SystemTime now = core::now_utc(),
                                 core::KeyedThrottle* warnings = nullptr);

// Folder order: keys lower-cased (full Unicode mapping), the empty key (Unfiled) after every
// other, compared by UTF-8 bytes; equal lower-cased keys by their own bytes.
bool compare_folder_names(std::string_view a, std::string_view b);

}  // namespace tessara::services::image_list
