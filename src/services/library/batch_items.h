#pragma once
// Addressing of the batch routes: items named by their full locator (handled first) and bare ids
// of the primary library (then), each located only when its turn comes, so that an earlier entry's
// work is seen by a later one. A failing entry becomes {"error": its display text, "id": the id}
// and the others go on. Blocking.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/library.h"
#include "services/library/item_locator.h"

namespace tessara::services {

// One item by its full address.
struct BatchItemLocator {
  std::int64_t image_id = 0;
  std::int64_t directory_id = 0;
  std::optional<std::string> library_id;
};

// Where an entry's item is: its library and the directory whose database holds it, or no
// directory for a bare id that no directory database holds (rows of library.db may).
struct LocatedItem {
  db::LibraryHandle library;
  std::optional<std::int64_t> directory_id;
  bool by_locator = false;
};

struct BatchOutcome {
  std::int64_t counted = 0;
  core::Json errors = core::Json::array();
};

// The directories (in listing order) whose databases hold an images row with the id; at most
// `limit` of them. Databases that cannot be opened or read are passed over, as are directories
// `accept` refuses (when given).
std::vector<std::int64_t> image_directories(const db::DirectoryDbs& dbs, std::int64_t image_id, std::size_t limit,
                                            const std::function<bool(std::int64_t)>& accept = {});

// Locates each entry and hands it to `handle`, which returns whether it counts. A locator's
// library must be open ("Library '{}' not found or not mounted") and its directory database exist
// ("Directory not found"); a bare id held by several directory databases is refused with BadRequest
// "Image {} exists in several directories; directory_id is required" and nothing is done for it.
// Directories `visible` refuses count as absent: a locator naming one fails "Directory not found"
// and bare ids are not looked for in them.
BatchOutcome run_batch(const db::LibraryRegistry& registry, const std::vector<BatchItemLocator>& items,
                       const std::vector<std::int64_t>& image_ids,
                       const std::function<bool(std::int64_t image_id, const LocatedItem& item)>& handle,
                       const DirectoryVisible& visible = {});

}  // namespace tessara::services
