#include "services/library/watched_paths.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "core/app_error.h"
#include "core/app_state.h"
#include "db/library.h"
#include "services/library/library_roots.h"
#include "services/tasks/scan_directory.h"

namespace tessara::services {

namespace fs = std::filesystem;

namespace {

struct WatchedRow {
  std::int64_t id = 0;
  std::string path;
  bool recursive = true;
};

// The watch_directories rows of one library.db, as many as could be read: a failing first step
// is an error, a later one ends the list (what was read so far is checked). Rows without a text
// path or an integer id are passed over.
std::vector<WatchedRow> watched_rows(db::Connection& conn) {
  std::optional<db::Statement> st;
  try {
    st.emplace(conn.prepare("SELECT path, id, recursive FROM watch_directories"));
  } catch (const db::DbError& e) {
    throw core::AppError::internal("Failed to query watch directories: " + e.sqlite_message());
  }
  std::vector<WatchedRow> out;
  bool first = true;
  for (;;) {
    bool has_row = false;
    try {
      has_row = st->step();
    } catch (const db::DbError& e) {
      if (first) throw core::AppError::internal("Failed to read watch directories: " + e.sqlite_message());
      break;
    }
    first = false;
    if (!has_row) break;
    if (st->column_type(0) != db::ColumnType::Text || st->column_type(1) != db::ColumnType::Integer) continue;
    const bool recursive = st->column_type(2) != db::ColumnType::Integer || st->get<std::int64_t>(2) != 0;
    out.push_back({st->get<std::int64_t>(1), st->get<std::string>(0), recursive});
  }
  return out;
}

// The watched folder in canonical form, or nothing when it is gone (or its drive is away).
std::optional<fs::path> canonical_watched_folder(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::error_code ec;
  fs::path dir = fs::canonical(text, ec);
  if (ec) return std::nullopt;
  return dir;
}

std::ptrdiff_t depth_of(const fs::path& canonical) {
  return std::count_if(canonical.begin(), canonical.end(), [](const fs::path& part) { return !part.empty(); });
}

// Of `rows`, the ones that own the path (see owning_directories).
std::vector<std::int64_t> owners_among(const std::vector<WatchedRow>& rows, const fs::path& canonical,
                                       const LibraryRoots& roots) {
  std::vector<std::int64_t> owners;
  std::ptrdiff_t owner_depth = -1;
  for (const WatchedRow& row : rows) {
    const std::optional<fs::path> folder = canonical_watched_folder(row.path);
    if (!folder) continue;
    if (*folder != canonical && !scan_takes_path(*folder, row.recursive, canonical, roots)) continue;
    // Every folder that holds the path lies on its way up, so the deepest is the innermost.
    const std::ptrdiff_t depth = depth_of(*folder);
    if (depth < owner_depth) continue;
    if (depth > owner_depth) owners.clear();
    owner_depth = depth;
    owners.push_back(row.id);
  }
  return owners;
}

}  // namespace

bool path_within(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // the empty element a trailing separator leaves
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

bool lies_in_watched_directory(const db::LibraryRegistry& registry, const fs::path& canonical,
                               const VisibleDirectoryFilter& visible) {
  for (const db::LibraryHandle& library : db::all_libraries(registry)) {
    auto conn = library->pool.get();
    std::optional<std::unordered_set<std::int64_t>> ids;
    if (visible) ids = visible(*conn);
    for (const WatchedRow& row : watched_rows(*conn)) {
      if (ids && !ids->contains(row.id)) continue;
      const std::optional<fs::path> folder = canonical_watched_folder(row.path);
      if (folder && path_within(canonical, *folder)) return true;
    }
  }
  return false;
}

std::vector<std::int64_t> owning_directories(const db::LibraryContext& library, const fs::path& canonical,
                                             const LibraryRoots& roots) {
  auto conn = library.pool.get();
  return owners_among(watched_rows(*conn), canonical, roots);
}

fs::path resolve_watched_file_path(const core::AppState& state, std::string_view path,
                                   const VisibleDirectoryFilter& visible) {
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(std::string(path)), ec);
  if (ec || path.empty()) throw core::AppError::bad_request("Invalid file path");

  const LibraryRoots roots = LibraryRoots::of(*state.libraries);
  for (const db::LibraryHandle& library : db::all_libraries(*state.libraries)) {
    auto conn = library->pool.get();
    const std::vector<std::int64_t> owners = owners_among(watched_rows(*conn), canonical, roots);
    if (owners.empty()) continue;
    if (!visible) return canonical;
    const std::optional<std::unordered_set<std::int64_t>> ids = visible(*conn);
    if (!ids || std::any_of(owners.begin(), owners.end(), [&](std::int64_t id) { return ids->contains(id); }))
      return canonical;
  }
  throw core::AppError::forbidden("Path is not within a watched directory");
}

}  // namespace tessara::services
