/*
 * Finds the directories of a library that may hold a given file path. Directories whose folder
 * contains the path are queried from watch_directories on each call; rows lying outside their
 * directory's folder come from an index in memory, filled once per library and extended by
 * note_outside_holding. Index entries are added but never dropped, so the answers are candidates
 * to be checked. Path claims are kept beside the index, per library.
 */
#include "services/library/path_holders.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/log.h"
#include "db/directory_db.h"

namespace tessara::services {
namespace {

constexpr std::string_view kHoldersTarget = "tessara_lib::services::library::path_holders";

// The folder's prefix: its stored path with one trailing "/".
std::string folder_prefix(std::string root) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  // The closing slash keeps "/a/bc" from counting as inside "/a/b". Both "/a/b" and "/a/b//" give
  // "/a/b/", and "/" stays "/".
  return root + '/';
}

// The rows held outside their directory's folder, per library.
struct OutsideRows {
  std::mutex mutex;
  std::atomic<bool> loaded{false};
  std::unordered_multimap<std::string, std::int64_t> holders;  // path -> directory
};

struct LibraryPaths {
  core::KeyedLock claims;
  OutsideRows outside;
};

// The key joins uuid and root, so two folders carrying the same uuid keep separate state. Entries
// are never erased, so the returned reference stays valid after the lock is released.
LibraryPaths& paths_of(const db::LibraryContext& library) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<LibraryPaths>> libraries;
  std::string key = library.uuid;
  key += '\0';
  key += library.root.string();
  std::lock_guard lock(mutex);
  auto& entry = libraries[key];
  if (!entry) entry = std::make_unique<LibraryPaths>();
  return *entry;
}

// Every directory database's rows outside its folder. A rows' range query on the path index: a
// folder's own rows are exactly those from "<folder>/" up to "<folder>0" ('0' follows '/').
void load_outside_rows(const db::LibraryContext& library, OutsideRows& rows) {
  std::vector<std::pair<std::int64_t, std::string>> folders;
  {
    auto conn = library.pool.get();
    auto st = conn->prepare("SELECT id, path FROM watch_directories ORDER BY id");
    while (st.step())
      if (st.column_type(1) == db::ColumnType::Text) folders.emplace_back(st.get<std::int64_t>(0), st.get<std::string>(1));
  }
  for (const auto& [id, root] : folders) {
    if (!db::directory_db_exists(library.directory_dbs.directories(), id)) continue;
    const std::string low = folder_prefix(root);
    // For "/a/b" the range runs from "/a/b/" up to "/a/b0": "/a/b/x.png" falls within it, while
    // "/a/bc/x.png" sorts after it and is recorded as outside.
    std::string high = low;
    high.back() = '0';
    try {
      db::DbPool pool = db::directory_db_pool(library.directory_dbs, id);
      auto conn = pool.get();
      auto st = conn->prepare("SELECT original_path FROM image_files WHERE original_path < ?1 OR original_path >= ?2");
      st.bind(1, low).bind(2, high);
      while (st.step()) rows.holders.emplace(st.get<std::string>(0), id);
    } catch (const std::exception& e) {
      core::log::warn(kHoldersTarget, "Directory #{} could not be read for files outside its folder: {}", id, e.what());
    }
  }
}

}  // namespace

// The folder's own path is not inside it: "/a/b" lacks the slash of the prefix "/a/b/".
bool stored_path_inside(const std::string& path, const std::string& root) {
  const std::string prefix = folder_prefix(root);
  return path.compare(0, prefix.size(), prefix) == 0;
}

void load_path_holders(const db::LibraryContext& library) {
  OutsideRows& rows = paths_of(library).outside;
  if (rows.loaded.load(std::memory_order_acquire)) return;
  std::lock_guard lock(rows.mutex);
  // Another thread may have finished loading while this one waited for the mutex; a second load
  // would enter every row twice.
  if (rows.loaded.load(std::memory_order_relaxed)) return;
  try {
    load_outside_rows(library, rows);
    // Set only after the load returns, so a failure to list the folders leaves it false and the
    // next call tries again. The release pairs with the acquire above, which lets later callers
    // skip the mutex.
    rows.loaded.store(true, std::memory_order_release);
  } catch (const std::exception& e) {
    core::log::warn(kHoldersTarget, "Files outside their folders could not be listed: {}", e.what());
  }
}

// The claim covers this exact path text in this library and lasts as long as the returned Guard,
// so the caller must keep it until its work on the path is done.
core::KeyedLock::Guard claim_library_path(const db::LibraryContext& library, const std::string& path) {
  return paths_of(library).claims.lock(path);
}

PathHolderCandidates path_holder_candidates(const db::LibraryContext& library, std::int64_t directory_id,
                                            const std::string& path) {
  PathHolderCandidates out;
  try {
    // Byte prefixes, as blobs: text functions would count characters and stop at a NUL.
    auto conn = library.pool.get();
    auto st = conn->prepare_cached(
        "SELECT id FROM watch_directories WHERE typeof(path) = 'text' AND "
        "substr(CAST(?1 AS BLOB), 1, length(CAST(rtrim(path, '/') || '/' AS BLOB))) = "
        "CAST(rtrim(path, '/') || '/' AS BLOB) ORDER BY id");
    st.bind(1, path);
    while (st.step()) {
      const auto id = st.get<std::int64_t>(0);
      if (id == directory_id)
        out.inside_own = true;
      else
        out.others.push_back(id);
    }
  } catch (const std::exception&) {
    return {};
  }

  OutsideRows& rows = paths_of(library).outside;
  // Must come before the lock below: loading takes the same mutex, which cannot be locked twice by
  // one thread.
  load_path_holders(library);
  std::lock_guard lock(rows.mutex);
  auto [first, last] = rows.holders.equal_range(path);
  for (auto it = first; it != last; ++it)
    if (it->second != directory_id) out.others.push_back(it->second);
  std::sort(out.others.begin(), out.others.end());
  // Repeats arise when a holding noted before the load is then also read from the database; unique
  // removes only neighbours, hence the sort.
  out.others.erase(std::unique(out.others.begin(), out.others.end()), out.others.end());
  return out;
}

// Does not test whether the path really lies outside the folder; that is up to the caller. Noting
// the same pair again changes nothing.
void note_outside_holding(const db::LibraryContext& library, std::int64_t directory_id, const std::string& path) {
  OutsideRows& rows = paths_of(library).outside;
  std::lock_guard lock(rows.mutex);
  auto [first, last] = rows.holders.equal_range(path);
  for (auto it = first; it != last; ++it)
    if (it->second == directory_id) return;
  rows.holders.emplace(path, directory_id);
}

}  // namespace tessara::services
