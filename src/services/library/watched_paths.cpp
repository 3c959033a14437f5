#include "services/library/watched_paths.h"

#include <string>
#include <system_error>
#include <vector>

#include "core/app_error.h"
#include "db/library.h"
#include "core/app_state.h"

namespace tessara::services {

namespace {

std::vector<std::string> watched_directory_texts(const db::LibraryContext& library,
                                                const VisibleDirectoryFilter& visible) {
  auto conn = library.pool.get();
  std::optional<std::unordered_set<std::int64_t>> ids;
  if (visible) ids = visible(*conn);
  std::optional<db::Statement> st;
  try {
    st.emplace(conn->prepare("SELECT path, id FROM watch_directories"));
  } catch (const db::DbError& e) {
    throw core::AppError::internal("Failed to query watch directories: " + e.sqlite_message());
  }
  std::vector<std::string> out;
  bool first = true;
  for (;;) {
    bool has_row = false;
    try {
      has_row = st->step();
    } catch (const db::DbError& e) {
      if (first) throw core::AppError::internal("Failed to read watch directories: " + e.sqlite_message());
      break;  // what was read so far is checked
    }
    first = false;
    if (!has_row) break;
    if (st->column_type(0) != db::ColumnType::Text) continue;
    if (ids && (st->column_type(1) != db::ColumnType::Integer || !ids->contains(st->get<std::int64_t>(1)))) continue;
    out.push_back(st->get<std::string>(0));
  }
  return out;
}

}  // namespace

bool path_within(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // the empty element a trailing separator leaves
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

namespace {

bool lies_in_visible_directory(const db::LibraryRegistry& registry, const std::filesystem::path& canonical,
                               const VisibleDirectoryFilter& visible) {
  for (const db::LibraryHandle& library : db::all_libraries(registry)) {
    for (const std::string& text : watched_directory_texts(*library, visible)) {
      std::error_code dir_ec;
      std::filesystem::path dir = std::filesystem::canonical(text, dir_ec);
      if (dir_ec || text.empty()) continue;  // gone, or its drive is away
      if (path_within(canonical, dir)) return true;
    }
  }
  return false;
}

}  // namespace

bool lies_in_watched_directory(const db::LibraryRegistry& registry, const std::filesystem::path& canonical,
                               const VisibleDirectoryFilter& visible) {
  return lies_in_visible_directory(registry, canonical, visible);
}

std::filesystem::path resolve_watched_file_path(const core::AppState& state, std::string_view path) {
  return resolve_watched_file_path(state, path, {});
}

std::filesystem::path resolve_watched_file_path(const core::AppState& state, std::string_view path,
                                                const VisibleDirectoryFilter& visible) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(std::string(path)), ec);
  if (ec || path.empty()) throw core::AppError::bad_request("Invalid file path");

  if (lies_in_visible_directory(*state.libraries, canonical, visible)) return canonical;
  throw core::AppError::forbidden("Path is not within a watched directory");
}

}  // namespace tessara::services
