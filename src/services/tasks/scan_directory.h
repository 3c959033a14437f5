#pragma once
// The scan_directory task: brings one watched directory's catalogue up to date with its folder on
// disk. It walks the folder (links followed, registered libraries' own folders left out), imports the images and videos the directory shows,
// indexes its music, refreshes its music artwork once after a layout change, optionally takes out
// rows of files that are gone, and stores the directory's counters and scan time in library.db.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "db/library.h"
#include "services/library/file_tracker.h"
#include "services/library/importer.h"
#include "services/library/library_roots.h"
#include "services/tasks/task_bodies.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::services {

// A path with a component exactly equal to this (case-sensitive) is left out of scans.
inline constexpr std::string_view kCurationFolderName = "dumpster";

struct ScanCounts {
  std::uint64_t found = 0;
  std::uint64_t imported = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t errors = 0;
};

struct ScanOptions {
  // Where removable drives are mounted (rows of an unplugged drive survive clean_deleted).
  MountRoots mounts;
  ImportOptions import;
};

// Calls `visit` with every entry below `root` that is not a folder once links are followed, in
// name order within each folder; without `recursive` only the root's own entries. Unreadable
// entries and dangling links are passed over. Each folder (by device and inode) is entered once,
// so a link pointing back up the tree cannot make the walk endless. A folder below the root that is
// one of `library_roots` is left out with everything under it (the root itself is walked even when
// it is one: a watched folder inside a library's data folder is a folder like any other).
// The walk ends early once `stop` (when given) answers true before an entry.
void walk_folder(const std::filesystem::path& root, bool recursive,
                 const std::function<void(const std::filesystem::path&)>& visit,
                 const LibraryRoots& library_roots = {}, const std::function<bool()>& stop = {});

// True when a component of the path is exactly "dumpster".
bool in_curation_folder(const std::filesystem::path& path);

// Whether a walk of `folder` with `recursive` (see walk_folder) enters the folder with this device
// and inode below its root: not a registered library's own folder, not a system folder.
bool walk_enters_folder(dev_t device, ino_t inode, const LibraryRoots& library_roots);

// On the text alone: whether `path` lies at a depth a walk of `folder` reaches, strictly inside it,
// and without `recursive` directly in it. Both in normal form; components compared exactly.
bool within_walk_depth(const std::filesystem::path& folder, bool recursive, const std::filesystem::path& path);

// Whether a walk of the watched folder `folder` reaches the place `path`: within_walk_depth, and
// each folder between them one the walk enters (links followed). A folder that is not there yet is
// judged by its name alone, and so is everything below it.
bool walk_reaches_path(const std::filesystem::path& folder, bool recursive, const std::filesystem::path& path,
                       const LibraryRoots& library_roots);

// Whether a scan of the watched folder `folder` takes the file `path` in: walk_reaches_path, and not
// in a curation folder. The one rule of which folder a file belongs to, for the roads into a
// directory that name a file.
bool scan_takes_path(const std::filesystem::path& folder, bool recursive, const std::filesystem::path& path,
                     const LibraryRoots& library_roots);

// Blocking. Throws AppError: bad request "Directory does not exist: {}", and the failures of the
// media flags, the artwork refresh, the clean-up and the counter update (imports made before stay).
// A directory removed meanwhile ends the scan at its next file without an error (one info line).
ScanCounts run_directory_scan(const core::AppState& state, const db::LibraryContext& library,
                              std::string_view directory_path, std::int64_t directory_id, bool recursive,
                              bool clean_deleted, bool fast_import, const ScanOptions& options = {});

// The task body as the dispatcher calls it.
void scan_directory_task_body(const AppStatePtr& state, const db::LibraryHandle& library,
                              const std::string& directory_path, std::int64_t directory_id, bool recursive,
                              bool clean_deleted, bool fast_import);

}  // namespace tessara::services
