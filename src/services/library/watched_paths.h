#pragma once
// The gate for file paths that clients name directly: a path is accepted only when its canonical
// form lies inside a watched directory of an open library. Blocking (file system and database).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace tessara::core {
struct AppState;
}
namespace tessara::db {
class Connection;
class LibraryRegistry;
}

namespace tessara::services {

// Whether `path` begins with `dir`, comparing whole components exactly (a directory contains
// itself; "/a/b2" is not inside "/a/b"). Both are expected in canonical form.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& dir);

// The canonical form of `path` when it lies inside the canonical form of any watched directory
// (every watch_directories row, enabled or not) of any open library, the primary library first.
// Watched folders that cannot be canonicalised are passed over; files and folders are both
// accepted. Throws AppError: BadRequest "Invalid file path" (cannot be canonicalised), Internal
// "Connection pool error: {}", "Failed to query watch directories: {}", "Failed to read watch
// directories: {}", Forbidden "Path is not within a watched directory".
// The ids of the watched directories of one library.db that a caller may see; none: all of them.
using VisibleDirectoryFilter = std::function<std::optional<std::unordered_set<std::int64_t>>(db::Connection&)>;

// Whether the path (already in canonical form) lies inside the canonical form of a watched
// directory of any open library (one `visible` admits, when given). Throws as
// resolve_watched_file_path for the database steps.
bool lies_in_watched_directory(const db::LibraryRegistry& registry, const std::filesystem::path& canonical,
                               const VisibleDirectoryFilter& visible = {});

std::filesystem::path resolve_watched_file_path(const core::AppState& state, std::string_view path);
// As above, counting only the directories `visible` admits: a path in a directory the caller may
// not see is refused with the same Forbidden text. An empty filter admits every directory.
std::filesystem::path resolve_watched_file_path(const core::AppState& state, std::string_view path,
                                                const VisibleDirectoryFilter& visible);

}  // namespace tessara::services
