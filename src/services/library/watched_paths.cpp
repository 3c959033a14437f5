#include "services/library/watched_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "core/app_state.h"
#include "db/library.h"
#include "services/library/library_roots.h"
#include "services/tasks/scan_directory.h"

namespace tessara::services {

namespace fs = std::filesystem;

namespace {

// The watched folder in the form `use` compares, or nothing when it cannot be told.
std::optional<fs::path> folder_form(const fs::path& folder, PathUse use) {
  if (folder.empty()) return std::nullopt;
  if (use == PathUse::Written) return folder.lexically_normal();
  if (use == PathUse::File) return place_of_path(folder);
  std::error_code ec;
  fs::path there = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  return there;
}

bool holds(const fs::path& folder, bool recursive, const fs::path& path, const LibraryRoots& roots, PathUse use) {
  switch (use) {
    case PathUse::File:
      return scan_takes_path(folder, recursive, path, roots);
    case PathUse::Place:
      return walk_reaches_path(folder, recursive, path, roots);
    case PathUse::Written:
      break;
  }
  return within_walk_depth(folder, recursive, path);
}

std::ptrdiff_t depth_of(const fs::path& path) {
  return std::count_if(path.begin(), path.end(), [](const fs::path& part) { return !part.empty(); });
}

}  // namespace

core::AppError outside_watched_directory() {
  return core::AppError::forbidden("Path is not within a watched directory");
}

bool path_within(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // the empty element a trailing separator leaves
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

std::vector<WatchedFolder> read_watched_folders(db::Connection& conn) {
  std::optional<db::Statement> st;
  try {
    st.emplace(conn.prepare("SELECT id, path, recursive FROM watch_directories ORDER BY id"));
  } catch (const db::DbError& e) {
    throw core::AppError::internal("Failed to query watch directories: " + e.sqlite_message());
  }
  std::vector<WatchedFolder> out;
  bool first = true;
  for (;;) {
    bool has_row = false;
    try {
      has_row = st->step();
    } catch (const db::DbError& e) {
      if (first) throw core::AppError::internal("Failed to read watch directories: " + e.sqlite_message());
      break;  // what was read so far still counts
    }
    first = false;
    if (!has_row) break;
    if (st->column_type(0) != db::ColumnType::Integer || st->column_type(1) != db::ColumnType::Text) continue;
    const bool recursive = st->column_type(2) != db::ColumnType::Integer || st->get<std::int64_t>(2) != 0;
    out.push_back({st->get<std::int64_t>(0), fs::path(st->get<std::string>(1)), recursive});
  }
  return out;
}

std::vector<std::int64_t> owning_directories(const std::vector<WatchedFolder>& folders, const fs::path& path,
                                             const LibraryRoots& roots, PathUse use) {
  std::vector<std::int64_t> owners;
  std::ptrdiff_t owner_depth = -1;
  for (const WatchedFolder& row : folders) {
    const std::optional<fs::path> folder = folder_form(row.path, use);
    if (!folder) continue;
    if (*folder != path && !holds(*folder, row.recursive, path, roots, use)) continue;
    // Every folder that holds the path lies on its way up, so the deepest is the innermost.
    const std::ptrdiff_t depth = depth_of(*folder);
    if (depth < owner_depth) continue;
    if (depth > owner_depth) owners.clear();
    owner_depth = depth;
    owners.push_back(row.id);
  }
  return owners;
}

std::optional<fs::path> place_of_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (!ec) return canonical;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  // The components that are there, each as the one before leads to it.
  const fs::path below_root = absolute.relative_path();
  fs::path there = absolute.root_path();
  auto part = below_root.begin();
  for (; part != below_root.end(); ++part) {
    struct stat st {};
    if (::lstat((there / *part).c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
      break;
    }
    there /= *part;
  }
  // A link that leads nowhere gives no place to stand on.
  fs::path place = fs::canonical(there, ec);
  if (ec) return std::nullopt;
  for (; part != below_root.end(); ++part) place /= *part;
  place = place.lexically_normal();
  if (place.has_relative_path() && !place.has_filename()) place = place.parent_path();  // no trailing "/"
  return place;
}

bool owned_by_visible_directory(const db::LibraryRegistry& registry, const fs::path& place, PathUse use,
                                const VisibleDirectoryFilter& visible) {
  const LibraryRoots roots = LibraryRoots::of(registry);
  for (const db::LibraryHandle& library : db::all_libraries(registry)) {
    auto conn = library->pool.get();
    const std::vector<std::int64_t> owners = owning_directories(read_watched_folders(*conn), place, roots, use);
    if (owners.empty()) continue;
    if (!visible) return true;
    const std::optional<std::unordered_set<std::int64_t>> ids = visible(*conn);
    if (!ids || std::any_of(owners.begin(), owners.end(), [&](std::int64_t id) { return ids->contains(id); }))
      return true;
  }
  return false;
}

bool written_way_visible(const db::LibraryRegistry& registry, const fs::path& written,
                         const VisibleDirectoryFilter& visible) {
  if (!visible) return true;
  // Without "..", each place on the way holds the next one, so every one of them holds where the
  // path ends, which the owner check judges: nothing more to read here.
  if (std::none_of(written.begin(), written.end(), [](const fs::path& part) { return part == ".."; })) return true;
  std::error_code ec;
  const fs::path absolute = fs::absolute(written, ec);
  if (ec) return false;
  // Where the way stands after each component but the last, as the kernel would walk it.
  std::vector<fs::path> places;
  fs::path prefix = absolute.root_path();
  const fs::path below_root = absolute.relative_path();
  for (auto part = below_root.begin(); part != below_root.end() && std::next(part) != below_root.end(); ++part) {
    if (part->empty()) continue;
    prefix /= *part;
    std::optional<fs::path> place = place_of_path(prefix);
    if (!place) return false;  // a link that leads nowhere: no way the caller may be shown
    if (places.empty() || places.back() != *place) places.push_back(std::move(*place));
  }
  if (places.empty()) return true;

  const LibraryRoots roots = LibraryRoots::of(registry);
  std::vector<bool> seen(places.size(), false);
  for (const db::LibraryHandle& library : db::all_libraries(registry)) {
    auto conn = library->pool.get();
    const std::vector<WatchedFolder> folders = read_watched_folders(*conn);
    const std::optional<std::unordered_set<std::int64_t>> ids = visible(*conn);
    if (!ids) return true;
    std::vector<std::pair<const WatchedFolder*, fs::path>> there;
    for (const WatchedFolder& row : folders)
      if (auto form = folder_form(row.path, PathUse::Place)) there.emplace_back(&row, std::move(*form));
    for (std::size_t i = 0; i < places.size(); ++i) {
      if (seen[i]) continue;
      const fs::path& place = places[i];
      // The caller knows every folder on the way to a watched folder it may see: the lists name it.
      // Below that, a folder is the innermost walk's that enters it from above: a flat folder
      // enters none, so its subfolders are the folder's around it.
      std::ptrdiff_t depth = -1;
      bool visible_owner = false;
      for (const auto& [row, folder] : there) {
        if (ids->contains(row->id) && path_within(folder, place)) {
          seen[i] = true;
          break;
        }
        if (!row->recursive || folder == place || !walk_reaches_path(folder, true, place, roots)) continue;
        const std::ptrdiff_t d = depth_of(folder);
        if (d < depth) continue;
        if (d > depth) visible_owner = false;
        depth = d;
        visible_owner = visible_owner || ids->contains(row->id);
      }
      if (visible_owner) seen[i] = true;
    }
  }
  return std::all_of(seen.begin(), seen.end(), [](bool s) { return s; });
}

fs::path resolve_watched_file_path(const core::AppState& state, std::string_view path,
                                   const VisibleDirectoryFilter& visible, const MissingPathAnswer& missing) {
  auto not_there = [&] { return missing ? missing() : core::AppError::bad_request("Invalid file path"); };
  if (path.empty()) throw not_there();
  const fs::path written{std::string(path)};
  // Before anything is resolved: a way that steps into a place the caller may not see (and out
  // again through "..") would otherwise tell by its answer what lies there.
  if (!written_way_visible(*state.libraries, written, visible)) throw outside_watched_directory();
  std::error_code ec;
  const fs::path canonical = fs::canonical(written, ec);
  if (!ec) {
    if (owned_by_visible_directory(*state.libraries, canonical, PathUse::File, visible)) return canonical;
    throw outside_watched_directory();
  }
  // Only a caller who sees every folder, or one who may see where the path would lie, learns that
  // it is missing: for anyone else a missing path answers as a hidden one does.
  if (!visible) throw not_there();
  const std::optional<fs::path> place = place_of_path(written);
  if (place && owned_by_visible_directory(*state.libraries, *place, PathUse::File, visible)) throw not_there();
  throw outside_watched_directory();
}

}  // namespace tessara::services
