/*
 * Sets up file-system watches for the libraries' enabled directories, keeps the map of them in
 * step with the database and queues scans for changes the watches could not report.
 * run_directory_watcher does the start-up work and then blocks its thread until the stop channel
 * is signalled. Meanwhile the other entry points edit the same watch and parent maps, each under
 * that map's own mutex, and file events go from a watcher to watch_event_handler. Slow steps such
 * as creating a watcher are done outside the lock.
 */
#include "services/watcher/directory_watcher.h"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "core/debug_text.h"
#include "core/app_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/time.h"
#include "platform/file_watch.h"
#include "core/app_state.h"
#include "services/library/watch_directories.h"
#include "services/library/watched_paths.h"
#include "services/tasks/task_enqueue.h"
#include "services/tasks/task_types.h"
#include "services/watcher/parent_poller.h"
#include "services/watcher/watch_events.h"

namespace tessara::services {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr auto kDirectoryWatcherTarget = kWatcherLogTarget;

// stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
// examined reads as false.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads (id, path, recursive) rows; unreadable rows are passed over, a failing step ends the rows.
void read_targets(db::Statement& st, const db::LibraryHandle& library, std::vector<WatchTarget>& out) {
  // Stepping and reading have separate try blocks because they fail differently: after a failed
  // step there is no row to go on from, while a bad column value costs just that row. Targets
  // already appended stay in `out`.
  for (;;) {
    try {
      if (!st.step()) return;
    } catch (const core::AppError&) {
      return;
    }
    try {
      out.push_back(WatchTarget{st.get<std::int64_t>(0), st.get<std::string>(1), st.get<bool>(2), library});
    } catch (const core::AppError&) {
    }
  }
}

// When `error` is set, `rows` is empty; callers test the error first.
struct LoadedParents {
  std::vector<std::pair<std::string, ParentFolderEntry>> rows;
  std::optional<std::string> error;
};

// Gathers the parents of all libraries into one list. A library whose connection or query fails
// discards the rows of those before it too, so the caller gets either a list or an error, not a
// mix.
LoadedParents load_parent_directories(const core::AppState& state) {
  LoadedParents out;
  for (const auto& library : db::all_libraries(*state.libraries)) {
    std::optional<db::PooledConnection> conn;
    try {
      conn.emplace(library->pool.get());
    } catch (const core::AppError& e) {
      out.rows.clear();
      out.error = fmt::format("DB error for library '{}': {}", library->name, e.message());
      return out;
    }
    std::optional<db::Statement> st;
    try {
      // Several watched directories can share a parent; grouping yields one row per parent path
      // within a library, with the flags taken from one row of the group.
      st.emplace((*conn)->prepare(
          "SELECT parent_path, recursive, auto_tag, auto_age_detect, show_images, show_videos, show_music "
          "FROM watch_directories WHERE parent_path IS NOT NULL AND enabled = 1 GROUP BY parent_path"));
    } catch (const core::AppError& e) {
      out.rows.clear();
      out.error = fmt::format("Query error: {}", e.message());
      return out;
    }
    for (;;) {
      try {
        if (!st->step()) break;
      } catch (const core::AppError&) {
        break;
      }
      try {
        ParentFolderEntry entry{library,          st->get<bool>(1), st->get<bool>(2), st->get<bool>(3),
                                st->get<bool>(4), st->get<bool>(5), st->get<bool>(6)};
        out.rows.emplace_back(st->get<std::string>(0), std::move(entry));
      } catch (const core::AppError&) {
      }
    }
  }
  return out;
}

// "1.5ms", "2s", "0ns": the largest unit giving an integer part of at least 1, fraction trimmed.
std::string elapsed_text(std::chrono::nanoseconds d) { return core::debug_duration(d); }

}  // namespace

// Defined here, where platform::FileWatcher is a complete type, as deleting it through a
// unique_ptr requires.
WatchEntry::~WatchEntry() = default;

// Compares whole path components, case-sensitively and including the last: "/a/dumpster/x.png"
// matches, "/a/dumpster2/x.png" does not.
bool in_dumpster(const fs::path& path) {
  for (const auto& part : path)
    if (part.native() == "dumpster") return true;
  return false;
}

bool is_library_root_path(const core::AppState& state, const fs::path& watched, const fs::path& path) {
  if (!state.libraries) return false;
  // As in scans: a root met below the watched folder is left out; a watched folder that is itself
  // a root, or lies inside one (the studio's output folder), is followed as usual.
  for (const auto& library : db::all_libraries(*state.libraries)) {
    const fs::path& root = library->root;
    // With /media watched and a library rooted at /media/lib, /media/lib/a.png gives true. With
    // /media/lib itself watched, that root is skipped here and the same file gives false.
    if (root.empty() || root == watched || !path_within(root, watched)) continue;
    if (path_within(path, root)) return true;
  }
  return false;
}

// A library that cannot be opened or queried empties the whole result and sets the error.
// refresh_watches depends on this: it stops at the error instead of taking that library's
// directories for removed ones and ending their watches.
LoadedTargets load_enabled_directories(const core::AppState& state) {
  LoadedTargets out;
  for (const auto& library : db::all_libraries(*state.libraries)) {
    std::optional<db::PooledConnection> conn;
    try {
      conn.emplace(library->pool.get());
    } catch (const core::AppError& e) {
      return LoadedTargets{{}, fmt::format("DB error for library '{}': {}", library->name, e.message())};
    }
    try {
      auto st = (*conn)->prepare("SELECT id, path, recursive FROM watch_directories WHERE enabled = 1");
      read_targets(st, library, out.targets);
    } catch (const core::AppError& e) {
      return LoadedTargets{{}, fmt::format("Query error: {}", e.message())};
    }
  }
  return out;
}

// Returns the error text, or nothing on success. The map is touched only after the new watcher is
// running, so a failed attempt leaves an existing watch for the same directory in place.
std::optional<std::string> add_watch(const std::shared_ptr<core::AppState>& state, WatchMap& watches,
                                     std::int64_t directory_id, const std::string& path, bool recursive,
                                     const db::LibraryHandle& library) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "Directory does not exist: " + path;

  // The handler captures the context by value because it is called long after this function has
  // returned.
  WatchContext context{watches.executor, state, library, directory_id, path, recursive, watches.options};
  std::unique_ptr<platform::FileWatcher> watcher;
  try {
    watcher = std::make_unique<platform::FileWatcher>(
        [context](const platform::WatchReport& report) { watch_event_handler(context, report); });
  } catch (const platform::FileWatchError& e) {
    return std::string("Failed to create watcher: ") + e.what();
  }
  try {
    // Failures returned here concern symlinked directories below the path; they are only logged
    // and the rest of the watch stands. A failure of the watch as a whole arrives as an exception.
    for (const auto& failure : watcher->add_watch(path, recursive))
      core::log::warn(kDirectoryWatcherTarget, "[Watcher] Failed to watch symlinked dir {}: {}", failure.path.string(),
                      failure.message);
  } catch (const platform::FileWatchError& e) {
    return std::string("Failed to start watching: ") + e.what();
  }

  auto entry = std::make_shared<WatchEntry>();
  entry->watcher = std::move(watcher);
  entry->path = path;
  entry->library = library;
  entry->recursive = recursive;
  std::shared_ptr<WatchEntry> replaced;
  {
    std::lock_guard lock(watches.mu);
    // Directory ids come from each library's own table, so two libraries may both have an id 7;
    // the library's uuid keeps their entries apart. For a new key the slot starts out null, and
    // `replaced` then has nothing to end.
    auto& slot = watches.entries[WatchKey{library->uuid, directory_id}];
    replaced = std::move(slot);
    slot = std::move(entry);
  }
  replaced.reset();  // its watcher ends outside the lock
  core::log::info(kDirectoryWatcherTarget, "[Watcher] Watching directory {} ({}) [{}]", directory_id, path,
                  recursive ? "recursive" : "flat");
  return std::nullopt;
}

void queue_reconciliation_scan(const core::AppState& state, const WatchTarget& target, bool at_startup) {
  const auto started = std::chrono::steady_clock::now();
  // A directory that is absent, for example on an unmounted drive, gets no scan, and nothing is
  // logged.
  if (!is_directory(target.path)) return;
  core::Json payload = directory_scan_payload(target.id, target.path, target.library->uuid, target.recursive);
  payload["clean_deleted"] = true;
  try {
    // An empty result means no new task was added because one is already queued. At start-up that
    // gets a debug line; after lost events it passes silently.
    auto queued = enqueue_task(state, kTaskScanDirectory, payload, kDirectoryScanPriority, std::nullopt);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (!at_startup) {
      if (queued) core::log::info(kDirectoryWatcherTarget, "[Watcher] Queued reconciliation for directory {} after lost events", target.id);
    } else if (queued) {
      core::log::info(kDirectoryWatcherTarget, "[Watcher] Queued startup reconciliation for directory {} in {}", target.id,
                      elapsed_text(elapsed));
    } else {
      core::log::debug(kDirectoryWatcherTarget, "[Watcher] Startup reconciliation already queued for directory {}", target.id);
    }
  } catch (const core::AppError& e) {
    if (at_startup)
      core::log::error(kDirectoryWatcherTarget, "[Watcher] Failed to queue startup reconciliation for directory {}: {}", target.id,
                       e.message());
    else
      core::log::error(kDirectoryWatcherTarget, "[Watcher] Failed to queue reconciliation for directory {}: {}", target.id,
                       e.message());
  }
}

// The watches are placed before the scans are queued, so a change made before a watch began is
// left for the scan and a later one is reported by the watch. `started` is called once on either
// path, after a failed load as well, so it signals that start-up is over, not that it succeeded.
void run_directory_watcher(std::shared_ptr<core::AppState> state, std::shared_ptr<WatchMap> watches,
                           std::shared_ptr<ParentFolderMap> parent_dirs, std::shared_ptr<WatcherStopChannel> stop_rx,
                           std::function<void()> started) {
  {
    // The loaded lists hold library handles; the enclosing block ends their life before the long
    // wait below.
    LoadedTargets loaded = load_enabled_directories(*state);
    if (loaded.error) {
      core::log::error(kDirectoryWatcherTarget, "[Watcher] Failed to load directories: {}", *loaded.error);
      if (started) started();
      return;
    }
    core::log::info(kDirectoryWatcherTarget, "[Watcher] Starting watches for {} directories", loaded.targets.size());
    for (const auto& t : loaded.targets) {
      // One directory that cannot be watched does not stop the others, and it still gets its scan
      // attempt below.
      if (auto error = add_watch(state, *watches, t.id, t.path, t.recursive, t.library))
        core::log::error(kDirectoryWatcherTarget, "[Watcher] Failed to watch directory {} ({}): {}", t.id, t.path, *error);
    }

    LoadedParents parents = load_parent_directories(*state);
    if (parents.error) {
      core::log::error(kDirectoryWatcherTarget, "[Watcher] Failed to load parent directories: {}", *parents.error);
    } else if (!parents.rows.empty()) {
      core::log::info(kDirectoryWatcherTarget, "[Watcher] Registering {} parent directories for polling", parents.rows.size());
      // This map is keyed by path alone, so if two libraries list the same parent, the one loaded
      // later replaces the earlier.
      std::lock_guard lock(parent_dirs->mu);
      for (auto& [path, entry] : parents.rows)
        parent_dirs->entries[path] = std::make_shared<ParentFolderEntry>(std::move(entry));
    }

    asio::co_spawn(watches->executor, parent_watcher(state, watches, parent_dirs, stop_rx), asio::detached);
    // Counting opens a database per directory, so it goes to the blocking pool instead of delaying
    // start-up. The task has its own copy of the targets because `loaded` is destroyed before the
    // work may have run.
    asio::post(core::blocking_pool(), [targets = loaded.targets] { backfill_directory_counters(targets); });

    for (const auto& t : loaded.targets) queue_reconciliation_scan(*state, t, true);
  }
  if (started) started();
  // Nothing here keeps the state alive while waiting: releasing the application state releases
  // the handle, whose release ends this wait.
  state.reset();
  watches.reset();
  parent_dirs.reset();
  {
    std::unique_lock lock(stop_rx->mu);
    // The predicate covers a stop sent before this wait began, which returns at once, and ignores
    // spurious wake-ups.
    stop_rx->cv.wait(lock, [&] { return stop_rx->sent; });
  }
  core::log::info(kDirectoryWatcherTarget, "[Watcher] Shutting down");
}

void watch_directory(DirectoryWatcher& watcher, std::int64_t directory_id, const std::string& path, bool recursive,
                     const db::LibraryHandle& library) {
  // The watcher holds the state weakly; once the application state has been released, the call
  // does nothing.
  auto state = watcher.state.lock();
  if (!state) return;
  if (auto error = add_watch(state, *watcher.watches, directory_id, path, recursive, library))
    core::log::error(kDirectoryWatcherTarget, "[Watcher] Failed to add watch for directory {}: {}", directory_id, *error);
}

void unwatch_directory(DirectoryWatcher& watcher, const std::string& library_uuid, std::int64_t directory_id) {
  std::lock_guard lock(watcher.watches->mu);
  auto it = watcher.watches->entries.find(WatchKey{library_uuid, directory_id});
  // Removing a watch that does not exist is a quiet no-op.
  if (it == watcher.watches->entries.end()) return;
  watcher.watches->entries.erase(it);
  core::log::info(kDirectoryWatcherTarget, "[Watcher] Removed watch for directory {}", directory_id);
}

// Compares the database's enabled directories with the running watches in two steps. Under the
// lock it takes out entries that are no longer wanted or whose recursive flag differs, and lists
// the wanted keys left without an entry. After unlocking it ends the old watchers and then starts
// the new ones, since add_watch takes the same mutex itself and would deadlock if called with it
// held.
void refresh_watches(DirectoryWatcher& watcher) {
  auto state = watcher.state.lock();
  if (!state) return;
  LoadedTargets loaded = load_enabled_directories(*state);
  if (loaded.error) {
    core::log::error(kDirectoryWatcherTarget, "[Watcher] refresh: failed to load directories: {}", *loaded.error);
    return;
  }
  std::map<WatchKey, WatchTarget> wanted;
  for (auto& t : loaded.targets) wanted[WatchKey{t.library->uuid, t.id}] = t;

  std::size_t stale = 0, changed = 0;
  std::vector<WatchTarget> to_add;
  std::vector<std::shared_ptr<WatchEntry>> ended;
  {
    std::lock_guard lock(watcher.watches->mu);
    auto& entries = watcher.watches->entries;
    for (auto it = entries.begin(); it != entries.end();) {
      auto w = wanted.find(it->first);
      if (w == wanted.end()) {
        core::log::info(kDirectoryWatcherTarget, "[Watcher] refresh: removed stale watch for directory {}", it->first.second);
        ++stale;
      } else if (w->second.recursive != it->second->recursive) {
        core::log::info(kDirectoryWatcherTarget, "[Watcher] refresh: removed watch for directory {} (recursive flag changed)",
                        it->first.second);
        ++changed;
      } else {
        ++it;
        continue;
      }
      // Moved out before the erase so that the watcher outlives its map entry and ends after the
      // lock is released. Erasing an entry whose flag changed also makes its key missing, which is
      // how the loop below picks it up for re-adding.
      ended.push_back(std::move(it->second));
      it = entries.erase(it);
    }
    for (const auto& [key, target] : wanted)
      if (!entries.count(key)) to_add.push_back(target);
  }
  // Old watchers end before their replacements start, so a directory whose flag changed is not
  // watched twice in between.
  ended.clear();
  for (const auto& t : to_add) {
    if (auto error = add_watch(state, *watcher.watches, t.id, t.path, t.recursive, t.library))
      core::log::error(kDirectoryWatcherTarget, "[Watcher] refresh: failed to add watch for directory {} ({}): {}", t.id, t.path,
                       *error);
  }
  // Directories with a changed flag are in to_add as well, so they are subtracted: 2 changed and 3
  // new give 5 entries and 3 added. The comparison keeps the unsigned subtraction from wrapping.
  // The figures count attempts, including those logged as failed.
  const std::size_t added = to_add.size() > changed ? to_add.size() - changed : 0;
  core::log::info(kDirectoryWatcherTarget, "[Watcher] refresh: watches synced (removed {}, re-added {}, added {}).", stale, changed,
                  added);
}

void register_parent_directory(DirectoryWatcher& watcher, const std::string& path, const ParentFolderEntry& entry) {
  std::lock_guard lock(watcher.parent_dirs->mu);
  // Registering a known path swaps in a new object instead of editing the old one, so code still
  // holding the earlier pointer keeps seeing unchanged values.
  watcher.parent_dirs->entries[path] = std::make_shared<ParentFolderEntry>(entry);
  core::log::info(kDirectoryWatcherTarget, "[ParentWatcher] Registered parent directory for polling: {}", path);
}

void unregister_parent_directory(DirectoryWatcher& watcher, const std::string& path) {
  std::lock_guard lock(watcher.parent_dirs->mu);
  if (watcher.parent_dirs->entries.erase(path))
    core::log::info(kDirectoryWatcherTarget, "[ParentWatcher] Removed parent directory: {}", path);
}

// Fills in stored image, tag and favourite counts for directories whose image count is still zero
// or null. Targets are handled independently, so an error in one moves on to the next.
void backfill_directory_counters(const std::vector<WatchTarget>& targets) {
  for (const auto& t : targets) {
    try {
      auto conn = t.library->pool.get();
      std::optional<std::int64_t> stored;
      try {
        stored = conn->query_one<std::int64_t>("SELECT COALESCE(image_count, 0) FROM watch_directories WHERE id = ?1",
                                               t.id);
      } catch (const core::AppError&) {
      }
      // A stored 12 is left alone; 0 or null leads to a count, so a directory that really is empty
      // is counted again on each run. An unreadable value also goes on to the count.
      if (stored && *stored != 0) continue;
      db::DbPool pool = db::directory_db_pool(t.library->directory_dbs, t.id);
      auto dir = pool.get();
      // A query that fails, for instance on a table that does not exist, counts as 0 without
      // spoiling the other two figures.
      auto count = [&](std::string_view sql) -> std::int64_t {
        try {
          return dir->query_one<std::int64_t>(sql);
        } catch (const core::AppError&) {
          return 0;
        }
      };
      const auto images = count("SELECT COUNT(*) FROM images");
      // DISTINCT makes an image with five tags count once.
      const auto tagged = count("SELECT COUNT(DISTINCT image_id) FROM image_tags");
      const auto favorited = count("SELECT COUNT(*) FROM images WHERE is_favorite=1");
      try {
        // If this write fails, the stored zero remains and a later run tries the directory again.
        conn->execute("UPDATE watch_directories SET image_count=?1, tagged_count=?2, favorited_count=?3 WHERE id=?4",
                      images, tagged, favorited, t.id);
      } catch (const core::AppError&) {
      }
    } catch (const core::AppError&) {
      // an unreachable library or directory database skips the target
    }
  }
}

}  // namespace tessara::services
