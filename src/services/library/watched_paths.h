#pragma once
// The gate for paths that clients name directly: a path belongs to the watched directory a scan
// would put it in (the innermost when folders nest), and a caller is admitted only where it may see
// that directory. Blocking (file system and database).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/app_error.h"

namespace tessara::core {
struct AppState;
}
namespace tessara::db {
class Connection;
struct LibraryContext;
class LibraryRegistry;
}

namespace tessara::services {

class LibraryRoots;

// Forbidden "Path is not within a watched directory": the one answer for a path no folder the caller
// may see owns.
core::AppError outside_watched_directory();

// Whether `path` begins with `dir`, comparing whole components exactly (a directory contains
// itself; "/a/b2" is not inside "/a/b"). Both are expected in canonical form.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& dir);

// The ids of the watched directories of one library.db that a caller may see; none: all of them.
using VisibleDirectoryFilter = std::function<std::optional<std::unordered_set<std::int64_t>>(db::Connection&)>;

// One row of a library's watch_directories.
struct WatchedFolder {
  std::int64_t id = 0;
  std::filesystem::path path;
  bool recursive = true;
};

// The watch_directories rows of one library.db in id order, as many as could be read: a failing
// first step is an error (Internal "Failed to query watch directories: {}", "Failed to read watch
// directories: {}"), a later one ends the list. Rows without a text path or an integer id are
// passed over.
std::vector<WatchedFolder> read_watched_folders(db::Connection& conn);

// How a watched folder holds a path.
enum class PathUse {
  // A file: the folder's scan takes it in (scan_takes_path: a flat folder only its direct entries,
  // nothing in a curation folder or a library's own folder). The folder is taken where it lies (see
  // place_of_path), so a path on a drive that is away still finds its folder.
  File,
  // A folder to put files in: the folder's walk reaches it (walk_reaches_path), a curation folder
  // being a place like any other. Only a folder that is there holds anything.
  Place,
  // A file as written, before the disk is consulted: within_walk_depth of the folder in normal form.
  Written,
};

// The watched directories among `folders` that own `path`: of those that hold it (judged as `use`
// says) or that are the path itself, the innermost. A watched folder nested in another thus owns
// what it holds, while what it does not hold (a flat one's subfolders) stays with the folder around
// it. Several only when one folder is watched under several rows; none when no folder holds the
// path. `path` is in the form `use` judges (canonical, or normal for Written); folders that cannot
// be resolved are passed over.
std::vector<std::int64_t> owning_directories(const std::vector<WatchedFolder>& folders,
                                             const std::filesystem::path& path, const LibraryRoots& roots,
                                             PathUse use = PathUse::File);

// Where `path` lies, or would lie if it were made: its canonical form when it is there, else the
// canonical form of its nearest ancestor that is there, followed by the remaining components as
// written (normalised). Nothing when that cannot be told: a link that leads nowhere on the way, a
// folder that cannot be read.
std::optional<std::filesystem::path> place_of_path(const std::filesystem::path& path);

// Whether, in some open library, a directory that owns `place` (owning_directories) is one `visible`
// admits; an empty filter admits every directory. Throws as resolve_watched_file_path for the
// database steps.
bool owned_by_visible_directory(const db::LibraryRegistry& registry, const std::filesystem::path& place, PathUse use,
                                const VisibleDirectoryFilter& visible = {});

// Whether every folder the written `path` passes through on its way to its last component (each
// prefix as written, ".." not taken out first, where it lies: place_of_path) is one a caller whom
// `visible` admits may see: on the way to a directory it admits, or entered from above by the
// walk of one (the innermost recursive directory that holds it; a flat one enters nothing below
// it). A place outside every watched folder, or one a link that leads nowhere makes, is not. An
// empty filter sees everything. Throws as owned_by_visible_directory.
bool written_way_visible(const db::LibraryRegistry& registry, const std::filesystem::path& path,
                         const VisibleDirectoryFilter& visible);

// What a route answers for a named path that is not on the disk (the default: BadRequest "Invalid
// file path").
using MissingPathAnswer = std::function<core::AppError()>;

// The canonical form of `path` when, in some open library (the primary first), one of the
// directories that own it (owning_directories; every watch_directories row counts, enabled or not)
// is one `visible` admits; an empty filter admits every directory. A path that no directory owns,
// and one whose owners the caller may not see, are refused alike: Forbidden "Path is not within a
// watched directory". A path that is not there (or cannot be resolved) gets `missing`, but from a
// caller who does not see every directory only where it would lie in one the caller may see
// (place_of_path); anywhere else it is refused like a hidden one, so that what is missing and what
// is hidden answer alike. For such a caller a path whose written way passes through a place it may
// not see (written_way_visible) is refused so too, whatever it leads to. An empty path gets
// `missing`. Throws too Internal "Connection pool error: {}" and the errors of read_watched_folders.
std::filesystem::path resolve_watched_file_path(const core::AppState& state, std::string_view path,
                                                const VisibleDirectoryFilter& visible = {},
                                                const MissingPathAnswer& missing = {});

}  // namespace tessara::services
