#pragma once
// Playback positions of video items: one row per item locator in the primary library's
// watch_history table, read, saved, deleted and listed for the continue-watching row. Rows without
// a library (written by older versions) are read when they belong to exactly one item and are
// replaced by a located row at that item's next save. Every call here blocks (SQLite, files).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/json.h"
#include "services/library/item_locator.h"

namespace tessara::db {
class LibraryRegistry;
class Connection;
}

namespace tessara::services::streaming {

// Where an item lives: the library's uuid and the watched directory whose database holds it.
struct WatchLocator {
  std::string library_id;
  std::int64_t directory_id = 0;
  bool operator==(const WatchLocator&) const = default;
};

// The one locator whose directory database holds `image_id`, among the given library ("primary"
// or a uuid; absent: every open library) and directory (absent: every directory database of each
// candidate library). Nothing when no database or several hold it; failures count as no match.
// Directories `visible` refuses are passed over as if they did not exist.
std::optional<WatchLocator> resolve_image_locator(const db::LibraryRegistry& registry,
                                                  std::optional<std::string_view> library_id,
                                                  std::optional<std::int64_t> directory_id, std::int64_t image_id,
                                                  const DirectoryVisible& visible = {});

// Whether an unlocated row of `image_id` resolves to exactly `target`: one that carries a
// directory id (with_directory) and one that carries none (without_directory).
struct LegacyMatch {
  bool with_directory = false;
  bool without_directory = false;
};
LegacyMatch legacy_match_flags(const db::LibraryRegistry& registry, std::int64_t image_id, const WatchLocator& target);

// The locator parts a request names (query string or body).
struct LocatorRequest {
  std::optional<std::string> library_id;
  std::optional<std::int64_t> directory_id;
};

struct SavePosition {
  double playback_position = 0.0;
  double duration = 0.0;
  LocatorRequest locator;
};

// The completion rule: at least 90 % of a known duration.
bool is_completed(double playback_position, double duration);

// The three calls below find the item only in directories `visible` admits (see
// resolve_image_locator): an item of another one is not found.
// POST: the save result, or the skip result when neither a position nor a duration was sent.
// Throws 400 when query and body name different locators, 404 when the item is not found.
core::Json save_watch_position(const db::LibraryRegistry& registry, std::int64_t image_id,
                               const LocatorRequest& query, const SavePosition& body,
                               const DirectoryVisible& visible = {});
// GET: the stored entry (a located row before an unlocated one), or zeros when there is none.
core::Json get_watch_position(const db::LibraryRegistry& registry, std::int64_t image_id, const LocatorRequest& query,
                              const DirectoryVisible& visible = {});
// DELETE one item: its located row and the unlocated rows that belong to it.
core::Json delete_watch_entry(const db::LibraryRegistry& registry, std::int64_t image_id, const LocatorRequest& query,
                              const DirectoryVisible& visible = {});
// DELETE all: every row of every library. With `visible`, only the rows of directories it admits (a
// row without a locator by the one item it belongs to); the others are neither removed nor counted.
core::Json clear_watch_history(const db::LibraryRegistry& registry, const DirectoryVisible& visible = {});

// The directories of one library.db the caller may see; nothing means every one.
using DirectoryVisibilityQuery =
    std::function<std::optional<std::unordered_set<std::int64_t>>(db::Connection& library_db)>;

// The listing's limit: 20 when absent, held within 1..100.
std::int64_t continue_watching_limit(std::optional<std::int64_t> requested);
// Unfinished entries, most recently watched first, whose item still exists in a mounted library
// and whose directory exists on disk and is visible to the caller.
core::Json continue_watching(const db::LibraryRegistry& registry, std::int64_t limit,
                             const DirectoryVisibilityQuery& visibility);

}  // namespace tessara::services::streaming
