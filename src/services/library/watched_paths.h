#pragma once
// The gate for file paths that clients name directly: a path is accepted only when a watched
// directory of an open library would hold it, the directory a scan would put it in. Blocking
// (file system and database).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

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

// Whether `path` begins with `dir`, comparing whole components exactly (a directory contains
// itself; "/a/b2" is not inside "/a/b"). Both are expected in canonical form.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& dir);

// The ids of the watched directories of one library.db that a caller may see; none: all of them.
using VisibleDirectoryFilter = std::function<std::optional<std::unordered_set<std::int64_t>>(db::Connection&)>;

// Whether the path (already in canonical form) lies inside the canonical form of a watched
// directory of any open library (one `visible` admits, when given), at any depth: the test for a
// folder a client names to put files in. Throws as resolve_watched_file_path for the database
// steps.
bool lies_in_watched_directory(const db::LibraryRegistry& registry, const std::filesystem::path& canonical,
                               const VisibleDirectoryFilter& visible = {});

// The watched directories of `library` that the path (in canonical form) belongs to, judged as a
// scan judges it: of the folders, each in its canonical form, whose scan takes the path in
// (scan_takes_path: a flat folder only its direct entries, nothing in a curation folder or a
// library's own folder) or that are the path itself, the innermost. A watched folder nested in
// another thus owns what it takes in, while what it does not take (a flat one's subfolders) stays
// with the folder around it. Several only when one folder is watched under several rows; none
// when no folder would hold the path. Folders that cannot be canonicalised are passed over.
// Throws as resolve_watched_file_path for the database steps.
std::vector<std::int64_t> owning_directories(const db::LibraryContext& library, const std::filesystem::path& canonical,
                                             const LibraryRoots& roots);

// The canonical form of `path` when, in some open library (the primary first), one of the
// directories that own it (owning_directories; every watch_directories row counts, enabled or not)
// is one `visible` admits; an empty filter admits every directory. A path that no directory owns,
// and one whose owners the caller may not see, are refused alike. Throws AppError: BadRequest
// "Invalid file path" (cannot be canonicalised), Internal "Connection pool error: {}", "Failed to
// query watch directories: {}", "Failed to read watch directories: {}", Forbidden "Path is not
// within a watched directory".
std::filesystem::path resolve_watched_file_path(const core::AppState& state, std::string_view path,
                                                const VisibleDirectoryFilter& visible = {});

}  // namespace tessara::services
