#pragma once
// The image list assembly: which catalogues one list request searches and how their answers make
// one page. One named directory is answered by its own database; otherwise every visible directory
// database of the chosen libraries gives its leading rows, which are merged, ordered and cut; where
// the chosen libraries hold no directory database at all, the library's library.db answers.
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/throttle.h"
#include "core/time.h"
#include "db/library.h"
#include "services/image_list/directory_query.h"
#include "services/image_list/list_filter.h"

namespace tessara::services::image_list {

inline constexpr std::string_view kListLogTarget = "tessara_lib::routes::images::list";

// What the caller may see of one library, asked through a connection of its library.db: none for
// no restriction, else the visible watch_directories ids. Throws AppError on failure.
using VisibleDirectories = std::optional<std::vector<std::int64_t>>;
using VisibilityQuery = std::function<VisibleDirectories(db::Connection& library_db)>;

struct CollectOptions {
  // Directory databases queried at once on the merge road; 0 picks from the CPUs this process may
  // use. Results, their gathering order and the warning lines do not depend on it.
  std::size_t parallel_directories = 0;
  std::optional<core::SystemTime> now;  // the clock of the time-frame filters
  // Where the warnings about directories left out are throttled; none: the process-wide one.
  core::KeyedThrottle* left_out_warnings = nullptr;
};

// A directory whose database cannot be opened (not a database, damaged, unreadable, its folder
// gone) is left out of lists and folder views with a warning, at most once per interval and
// directory: the condition lasts, and every request meets it.
inline constexpr std::chrono::minutes kLeftOutWarningInterval{1};
core::KeyedThrottle& left_out_warnings();
// "[Images] Error querying directory {id}: {error}", unless the throttle holds it back.
void warn_left_out(core::KeyedThrottle& throttle, const std::string& library_uuid, std::int64_t directory_id,
                   const std::exception_ptr& error);

// The page (rows offset .. offset + page_size - 1 of the whole ordered list) and the number of
// matching items. `filter` carries per_page = page_size and offset = offset. Throws AppError:
// "Library '{}' not found or not mounted", "Connection pool error: ...", the visibility query's
// errors, a named directory's query errors.
ListPage collect_image_list(const db::LibraryRegistry& registry, const VisibilityQuery& visibility,
                            const std::optional<std::int64_t>& directory_id,
                            const std::optional<std::string>& library_id, const ImageListFilter& filter,
                            std::int64_t offset, std::int64_t page_size, const CollectOptions& options = {});

}  // namespace tessara::services::image_list
