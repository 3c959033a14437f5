#pragma once
// Parent folders: a folder whose immediate subfolders each become a watched directory, remembered
// only as the children's parent_path and as an entry of the watcher's parent-folder set. Adding
// one (every current subfolder), listing them grouped from the children, and removing one (the
// children detached or removed with it).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "db/library.h"
#include "services/library/item_locator.h"
#include "services/library/watch_directories.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::services {

inline constexpr std::string_view kParentDirLogTarget = "tessara_lib::routes::directories";

// Blocking. The immediate subfolders of `folder` (links to folders included, files and broken
// links not), each as `folder` joined with the entry's name, ascending by name bytes. Throws
// Internal "Failed to read directory: {}" when the folder cannot be listed.
std::vector<std::filesystem::path> list_subdirectories(const std::filesystem::path& folder);

// Blocking. The path texts every open library watches; a library that cannot be read adds nothing.
std::set<std::string> gather_watched_paths(const db::LibraryRegistry& registry);

// Blocking. As gather_watched_paths, each with whether `visible` admits a directory watching it
// (empty `visible`: every one).
std::map<std::string, bool> gather_watched_path_visibility(const db::LibraryRegistry& registry,
                                                           const DirectoryVisible& visible);

struct ChildRegistration {
  std::vector<core::Json> added;  // {"id","name","path"} in the order handled
  std::vector<std::string> skipped;
};

// Blocking. Adds each listed subfolder that is not in `seen` (watched path -> whether the caller
// may see a directory watching it) as a watched directory of `library` with `flags` and
// `parent_text` as its parent_path: row, own database, first scan. `seen` grows with every child
// added, so two subfolders that resolve to one folder add it once. A subfolder that overlaps a
// watched folder of the library (overlapping_watched_directory) is skipped. A child skipped only
// because of folders the caller may not see (`visible`) is left out of the skipped list: it would
// name, or point at, a folder hidden from it. The first failure ends the job with its AppError;
// children added before it stay.
ChildRegistration register_child_directories(const db::LibraryHandle& library, const core::AppState& state,
                                             const std::vector<std::filesystem::path>& subfolders,
                                             std::map<std::string, bool> seen, const WatchDirectoryFields& flags,
                                             const std::string& parent_text, const DirectoryVisible& visible = {});

// POST add-parent: checks, in order: BadRequest "Select at least one media type for this
// directory", "Path does not exist: {}", "Path is not a directory", Internal "Failed to read
// directory: {}", BadRequest "No subdirectories found in the selected folder", NotFound for the
// library; then registers the children, opens them to the asset scope, watches them and registers
// the parent with the poller (with a started watcher, also when every child was skipped).
// Answers {"added","message","skipped"}; "skipped" and its count leave out the children skipped
// for folders `visible` refuses.
boost::asio::awaitable<core::Json> add_parent_directory(std::shared_ptr<core::AppState> state,
                                                        WatchDirectoryFields fields, DirectoryVisible visible = {});

// Blocking. The parent objects of one library, ascending by parent path bytes, each grouping the
// children with that parent_path that `visible` keeps: {"auto_age_detect","auto_tag",
// "child_count","library_id","library_name","path","recursive"}; a flag is true when any kept child
// has it. A parent with no kept child is left out. Throws "Connection pool error: {}",
// "Database error: {}".
std::vector<core::Json> query_parent_directories(const db::LibraryContext& library,
                                                 const std::function<bool(std::int64_t)>& visible);

struct ParentRemoval {
  std::int64_t removed = 0;
  std::int64_t cleared = 0;
};

// Blocking. Ends the watching of a parent folder. With `remove_children` the children (rows whose
// parent_path is exactly `path`) lose their watches, their music, their databases and their rows;
// otherwise their parent_path is cleared and they stay ordinary watched directories. Only when
// that succeeded does the folder leave the watcher's parent-folder set. A child `visible` refuses
// makes the whole call NotFound "Directory not found" before anything changes. Throws AppError.
ParentRemoval remove_parent_directory(const core::AppState& state, const db::LibraryHandle& library,
                                      const std::string& path, bool remove_children,
                                      const std::function<bool(std::int64_t)>& visible = {});

// {"cleared","message","removed"}.
core::Json parent_removal_reply(const ParentRemoval& result, bool remove_children);

}  // namespace tessara::services
