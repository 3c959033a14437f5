/*
 * Repoints a watched directory at a new folder in two databases: first the file paths in the
 * directory's own database, then the row in the library's. Refusals come before the first write,
 * and the watch is replaced only after both writes have succeeded. The lock on watched-folder
 * changes covers everything from reading the row to updating it.
 */
#include "services/library/directory_path_move.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/app_error.h"
#include "core/app_state.h"
#include "services/library/watch_directories.h"
#include "services/watcher/directory_watcher.h"

namespace tessara::services {

namespace fs = std::filesystem;

namespace {

// The closing slash keeps a prefix from matching a sibling: "/a/b/" does not match "/a/bc/x.jpg".
// A path already ending in a slash, such as "/", stays as it is.
std::string with_separator(const std::string& path) {
  if (!path.empty() && path.back() == '/') return path;
  return path + '/';
}

// SQLite's substr counts characters in text: the prefix length in code points.
std::int64_t code_points(const std::string& s) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). "é" is two bytes but
  // counts as 1; a byte length would make the cut fall too far right.
  std::int64_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::string canonical_new_path(const std::string& new_path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(new_path, ec);
  // A zero byte would end the path early in the system call, so a shorter path than the one sent
  // could be the one resolved; such input is refused.
  if (ec || new_path.empty() || new_path.find('\0') != std::string::npos)
    throw core::AppError::bad_request("New path does not exist: " + new_path);
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw core::AppError::bad_request("New path is not a directory: " + new_path);
  return stored_path_text(canonical);
}

std::int64_t rewrite_file_prefixes(db::Connection& dir_conn, const std::string& old_path,
                                   const std::string& new_path) {
  const std::string old_prefix = with_separator(old_path);
  const std::string new_prefix = with_separator(new_path);
  // With "/a/b" moving to "/c", cut is 5. The first 5 characters of "/a/b/x.jpg" are compared with
  // "/a/b/", and the text from character 6, "x.jpg", is appended to "/c/".
  const std::int64_t cut = code_points(old_prefix);
  db::Transaction tx(dir_conn, db::Transaction::Mode::Immediate);
  // A literal prefix test: LIKE would read '_' and '%' in folder names as wildcards and fold case.
  const std::int64_t changed = dir_conn.execute(
      "UPDATE image_files SET original_path = ?1 || substr(original_path, ?2) "
      "WHERE substr(original_path, 1, ?3) = ?4",
      new_prefix, cut + 1, cut, old_prefix);
  tx.commit();
  return changed;
}

core::Json move_directory_path(const db::LibraryHandle& library, const core::AppState& state,
                               std::int64_t directory_id, const std::string& new_path_text,
                               const DirectoryVisible& visible) {
  // Taken before a connection is held: whoever holds it may need one.
  std::unique_lock changing = lock_watched_folder_changes();
  auto conn = library->pool.get();
  std::string old_path;
  bool recursive = true;
  try {
    auto st = conn->prepare_cached("SELECT path, recursive FROM watch_directories WHERE id = ?1");
    st.bind(1, directory_id);
    if (!st.step()) throw core::AppError::not_found("Directory not found");
    old_path = st.get<std::string>(0);
    recursive = st.get<bool>(1);
  } catch (const core::AppError&) {
    // An AppError raised while preparing or reading the row is also answered as not found.
    throw core::AppError::not_found("Directory not found");
  }

  core::Json answer = core::Json::object();
  answer["directory_id"] = directory_id;
  answer["new_path"] = new_path_text;
  answer["old_path"] = old_path;
  // Compared as plain text. An equal path returns before the checks, the writes and the watch
  // change.
  if (old_path == new_path_text) {
    answer["files_updated"] = 0;
    answer["message"] = "Path unchanged";
    return answer;
  }

  std::optional<std::int64_t> taken;
  try {
    taken = conn->query_one<std::int64_t>("SELECT COUNT(*) FROM watch_directories WHERE path = ?1 AND id != ?2",
                                          new_path_text, directory_id);
  } catch (const core::AppError&) {
    // A check that cannot run is passed over; the unique path still guards the UPDATE.
  }
  if (taken && *taken > 0) throw core::AppError::bad_request("Another directory already uses this path");
  // The directory's own id is passed along, as is its recursive flag.
  if (auto overlapped = overlapping_watched_directory(*library, new_path_text, recursive, directory_id, visible))
    throw directory_overlap_error(*overlapped);

  std::int64_t files_updated = 0;
  {
    db::DbPool pool = db::directory_db_pool(library->directory_dbs, directory_id);
    auto dir = pool.get();
    files_updated = rewrite_file_prefixes(*dir, old_path, new_path_text);
  }
  // Until this succeeds the row holds the old path, so a repeated request is not answered as
  // unchanged by the comparison above.
  conn->execute("UPDATE watch_directories SET path = ?1 WHERE id = ?2", new_path_text, directory_id);
  changing.unlock();

  if (auto* watcher = state.directory_watcher.get()) {
    // The old watch goes first because the new one is registered under the same directory id.
    // Without a watcher in the state, only the databases change.
    unwatch_directory(**watcher, library->uuid, directory_id);
    watch_directory(**watcher, directory_id, new_path_text, recursive, library);
  }

  answer["files_updated"] = files_updated;
  answer["message"] = fmt::format("Path updated, {} file references updated", files_updated);
  return answer;
}

}  // namespace tessara::services
