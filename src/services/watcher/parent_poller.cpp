/*
 * Turns new subfolders of registered parent folders into watched directories, one pass per poll
 * interval. Each pass first retries directories left half made, then copies the parent map and,
 * for one parent after another, lists, filters, creates and announces subfolders. File-system and
 * database work runs through `run_blocking`, while the coroutine only decides and logs. The lock
 * on the parent map is shared with the code that removes parents: creation and watching each take
 * it and check that the parent is still registered. A directory whose row was written but whose
 * setup failed is remembered in `unfinished`, which lives only as long as the poller's coroutine.
 */
#include "services/watcher/parent_poller.h"

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app_error.h"
#include "core/events.h"
#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/time.h"
#include "db/schema.h"
#include "platform/system_folders.h"
#include "core/app_state.h"
#include "services/desktop/asset_scope.h"
#include "services/library/watch_directories.h"
#include "services/media/media_kinds.h"
#include "services/tasks/task_enqueue.h"
#include "services/tasks/task_types.h"
#include "services/watcher/directory_watcher.h"

namespace tessara::services {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr auto kParentPollerTarget = kWatcherLogTarget;

// `enabled` is the literal 1 and the rest are bound by position, so a change to the columns must
// also be made in the argument order of `auto_add_subdirectory`.
constexpr std::string_view kInsertSubdirectory =
    "INSERT INTO watch_directories (path, name, enabled, recursive, auto_tag, auto_age_detect, show_images, "
    "show_videos, show_music, parent_path, created_at) VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

struct ParentPollerCandidate {
  std::string path;  // canonical form, as the directory routes store it
  std::string name;
};

// A copy of one map entry, so a pass can use the settings without the lock. Settings changed
// during a pass take effect in the next one.
struct SnapshotItem {
  std::string parent;
  ParentFolderEntry entry;
};

// A subfolder whose row exists but whose database, scan or watch is still missing.
struct Unfinished {
  std::int64_t id;
  ParentPollerCandidate candidate;
  SnapshotItem parent;
};

// The parent's direct subfolders (links followed), in listing order; nothing when the parent
// cannot be read or listed.
std::optional<std::vector<ParentPollerCandidate>> list_subfolders(const std::string& parent) {
  // An unreadable parent, such as an unmounted drive, gives nullopt and the pass leaves it alone.
  // It stays registered, so the next poll tries it again.
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(parent, ec), end;
  if (ec) return std::nullopt;
  std::vector<ParentPollerCandidate> out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path listed = it->path();
    struct stat child {};
    if (::stat(listed.c_str(), &child) != 0 || !S_ISDIR(child.st_mode)) continue;
    // Compared by device and inode after links were followed, so a system folder is recognised
    // under whatever name or link leads to it.
    if (platform::is_system_folder(child.st_dev, child.st_ino)) continue;
    std::error_code cec;
    fs::path canonical = fs::canonical(listed, cec);
    if (cec) canonical = listed;
    // The name comes from the listed entry and the path from its target: a link /a/pics to /b/x
    // gives the name "pics" with the path of /b/x.
    auto name = path_file_name(listed.native());
    out.push_back(ParentPollerCandidate{stored_path_text(canonical),
                            name && core::is_valid_utf8(*name) ? std::string(*name) : std::string("Unknown")});
  }
  return out;
}

asio::awaitable<void> parent_poller_sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Scope, watch and announcement of a directory whose row, database and scan are in place.
// A parent's removal unregisters it under `parent_dirs->mu` before it reads and deletes its children,
// so a child written or watched while holding that lock with the parent still registered is seen by
// the removal, and one after it is never written or watched.
bool parent_registered(const ParentFolderMap& parent_dirs, const std::string& parent) {
  // Call this with `parent_dirs.mu` held; it reads the map without locking. The answer holds only
  // until the lock is released.
  return parent_dirs.entries.count(parent) == 1;
}

// `c` and `parent` are references kept across a suspension, so the caller must await this at once
// and keep both alive. A watch that cannot be created is only logged and the event still goes out,
// because the directory already has its row and its scan.
asio::awaitable<void> announce(std::shared_ptr<core::AppState> state, std::shared_ptr<WatchMap> watches,
                               std::shared_ptr<ParentFolderMap> parent_dirs, std::int64_t id, const ParentPollerCandidate& c,
                               const SnapshotItem& parent) {
  allow_asset_directory(*state, c.path);
  struct Watched {
    bool parent_gone = false;
    std::optional<std::string> error;
  };
  auto watch_job = [state, watches, parent_dirs, id, path = c.path, parent_path = parent.parent,
                    recursive = parent.entry.recursive, library = parent.entry.library] {
    // The lock spans both the check and `add_watch`, so a removal cannot slip in between.
    // Registering or removing a parent waits meanwhile, also while a recursive tree is walked.
    std::lock_guard lock(parent_dirs->mu);
    if (!parent_registered(*parent_dirs, parent_path)) return Watched{true, std::nullopt};
    return Watched{false, add_watch(state, *watches, id, path, recursive, library)};
  };
  Watched watched;
  try {
    watched = co_await core::run_blocking(std::move(watch_job));
  } catch (const core::AppError& e) {
    watched.error = e.message();
  }
  if (watched.parent_gone) co_return;
  const std::optional<std::string>& error = watched.error;
  if (error) core::log::error(kParentPollerTarget, "[ParentWatcher] Failed to add file watcher for {}: {}", c.path, *error);
  core::Json data = core::Json::object();
  data["id"] = id;
  data["name"] = c.name;
  data["path"] = c.path;
  core::emit_event(state->events->library_events, "directory_added", std::move(data));
}

// Finishes the directories an earlier pass left with a row only; one that fails again waits for
// the next pass.
asio::awaitable<void> finish_unfinished(std::shared_ptr<core::AppState> state, std::shared_ptr<WatchMap> watches,
                                        std::shared_ptr<ParentFolderMap> parent_dirs,
                                        std::vector<Unfinished>& unfinished) {
  std::vector<Unfinished> still;
  for (auto& u : unfinished) {
    // Captures a copy of `u`, because the job runs on another thread and `u` itself may be moved
    // into `still` afterwards.
    auto job = [state, u] {
      return finish_subdirectory(*state, u.parent.entry.library, u.id, u.candidate.path, u.parent.entry.recursive);
    };
    std::optional<std::string> error;
    try {
      error = co_await core::run_blocking(std::move(job));
    } catch (const core::AppError& e) {
      error = e.message();
    }
    if (error) {
      core::log::error(kParentPollerTarget, "[ParentWatcher] Failed to auto-add directory {}: {}", u.candidate.path, *error);
      still.push_back(std::move(u));
      continue;
    }
    core::log::info(kParentPollerTarget, "[ParentWatcher] Auto-added directory {} as id {}", u.candidate.path, u.id);
    co_await announce(state, watches, parent_dirs, u.id, u.candidate, u.parent);
  }
  unfinished = std::move(still);
}

asio::awaitable<void> poll_parent(std::shared_ptr<core::AppState> state, std::shared_ptr<WatchMap> watches,
                                  std::shared_ptr<ParentFolderMap> parent_dirs, const SnapshotItem& item,
                                  std::vector<Unfinished>& unfinished) {
  auto list_job = [parent = item.parent] { return list_subfolders(parent); };
  std::optional<std::vector<ParentPollerCandidate>> listed;
  try {
    listed = co_await core::run_blocking(std::move(list_job));
  } catch (const core::AppError&) {
  }
  if (!listed) co_return;

  for (const auto& c : *listed) {
    // Another library's data folder, or this one's, is no media folder.
    if (is_library_root_path(*state, item.parent, c.path)) continue;
    // A subfolder inside, or around, a recursively watched folder of the library would list its
    // files twice; it is passed over as adding the parent passed it over.
    auto watched_job = [state, path = c.path, library = item.entry.library, recursive = item.entry.recursive] {
      // The first test looks for the exact path in every open library; the second looks for
      // overlaps in the parent's own library only.
      return is_path_watched(*state, path) || overlapping_watched_directory(*library, path, recursive).has_value();
    };
    bool watched = false;
    try {
      watched = co_await core::run_blocking(std::move(watched_job));
    } catch (const core::AppError&) {
      // A check that fails counts as not watched. `auto_add_subdirectory` tests for an overlap
      // again before it writes the row.
      watched = false;
    }
    if (watched) continue;

    core::log::info(kParentPollerTarget, "[ParentWatcher] New subdirectory detected: {} (in {})", c.name, item.parent);
    auto add_job = [state, c, item, options = watches->options, parent_dirs] {
      // Held through the whole creation, and `auto_add_subdirectory` takes the watched-folder lock
      // inside it. Code that needs both locks must take them in this order, and nothing called
      // from here may lock `parent_dirs->mu` again, since the mutex is not recursive.
      std::lock_guard lock(parent_dirs->mu);
      if (!parent_registered(*parent_dirs, item.parent)) {
        SubfolderCreation gone;
        gone.parent_gone = true;
        return gone;
      }
      return auto_add_subdirectory(c.path, c.name, item.parent, item.entry.library, *state, item.entry, *options);
    };
    SubfolderCreation created;
    try {
      created = co_await core::run_blocking(std::move(add_job));
    } catch (const core::AppError& e) {
      core::log::error(kParentPollerTarget, "[ParentWatcher] Task error: {}", e.message());
      continue;
    }
    // The parent is gone, so its remaining listed subfolders are dropped too.
    if (created.parent_gone) co_return;
    if (created.overlaps) continue;
    if (created.error) {
      core::log::error(kParentPollerTarget, "[ParentWatcher] Failed to auto-add directory {}: {}", c.path, *created.error);
      // With a row written, the next pass finds the path watched and skips it, so this list is
      // what brings the directory back. Without an id there is no row to finish, and the next pass
      // meets the subfolder as new.
      if (created.id) unfinished.push_back(Unfinished{*created.id, c, item});
      continue;
    }
    // The id is set here: a result without `parent_gone`, `overlaps` or `error` has passed the
    // insert.
    core::log::info(kParentPollerTarget, "[ParentWatcher] Auto-added directory {} as id {}", c.path, *created.id);
    co_await announce(state, watches, parent_dirs, *created.id, c, item);
  }
}

}  // namespace

bool is_path_watched(const core::AppState& state, const std::string& path_text) {
  for (const auto& library : db::all_libraries(*state.libraries)) {
    try {
      auto conn = library->pool.get();
      if (conn->query_one<std::int64_t>("SELECT COUNT(*) FROM watch_directories WHERE path = ?1", path_text) > 0)
        return true;
    } catch (const core::AppError&) {
      // A library whose database cannot be read is passed over, so false means that no readable
      // library has the path.
      continue;
    }
  }
  return false;
}

// The database comes first, so a failed setup queues no scan. A retry starts again from the top,
// so the schema text and the migrations must bear being applied to a database that already has
// them.
std::optional<std::string> finish_subdirectory(const core::AppState& state, const db::LibraryHandle& library,
                                               std::int64_t directory_id, const std::string& path_text,
                                               bool recursive) {
  try {
    db::DbPool pool = db::directory_db_pool(library->directory_dbs, directory_id);
    auto conn = pool.get();
    conn->exec(db::directory_schema_sql());
    db::run_migrations(*conn, db::directory_migrations());
  } catch (const core::AppError& e) {
    return e.message();
  }
  try {
    enqueue_task(state, kTaskScanDirectory, directory_scan_payload(directory_id, path_text, library->uuid, recursive),
                 kDirectoryScanPriority, std::nullopt);
  } catch (const core::AppError& e) {
    return e.display();
  }
  return std::nullopt;
}

SubfolderCreation auto_add_subdirectory(const std::string& path_text, const std::string& name,
                                        const std::string& parent_path, const db::LibraryHandle& library,
                                        const core::AppState& state, const ParentFolderEntry& flags,
                                        const WatcherOptions& options) {
  SubfolderCreation out;
  try {
    // Checked again with the folder changes held: a folder added since the poll looked may overlap.
    std::unique_lock changing = lock_watched_folder_changes();
    if (overlapping_watched_directory(*library, path_text, flags.recursive)) {
      out.overlaps = true;
      return out;
    }
    auto conn = library->pool.get();
    conn->execute(kInsertSubdirectory, path_text, name, flags.recursive, flags.auto_tag, flags.auto_age_detect,
                  flags.show_images, flags.show_videos, flags.show_music, parent_path, core::rfc3339_now());
    // The row id belongs to the connection that did the insert, so it must be read from the same
    // `conn`. Both the connection and the folder-change lock are released at the end of this
    // block, before the slower setup.
    out.id = conn->last_insert_rowid();
  } catch (const core::AppError& e) {
    out.error = e.message();
    return out;
  }
  try {
    // A failure here leaves `id` and `error` both set, which sends the directory to the unfinished
    // list. The retry goes through `finish_subdirectory` alone and does not run this hook again.
    if (options.after_subfolder_insert) options.after_subfolder_insert(*out.id);
  } catch (const core::AppError& e) {
    out.error = e.display();
    return out;
  }
  out.error = finish_subdirectory(state, library, *out.id, path_text, flags.recursive);
  return out;
}

asio::awaitable<void> parent_watcher(std::weak_ptr<core::AppState> weak_state, std::shared_ptr<WatchMap> watches,
                                     std::shared_ptr<ParentFolderMap> parent_dirs,
                                     std::shared_ptr<WatcherStopChannel> stop) {
  std::vector<Unfinished> unfinished;
  for (;;) {
    // The wait comes first, so with the default of 30 seconds the first pass starts 30 seconds
    // after the spawn, and a stop message is noticed only when the current wait ends.
    co_await parent_poller_sleep_for(watches->options->parent_poll);
    // The strong reference lasts for one pass and is dropped before the next wait, so a sleeping
    // poller does not keep the application state alive.
    auto state = weak_state.lock();
    if (!state || (stop && stop->is_sent())) co_return;

    // Done before polling, so a directory that fails in this pass waits a full interval before its
    // retry.
    if (!unfinished.empty()) co_await finish_unfinished(state, watches, parent_dirs, unfinished);

    std::vector<SnapshotItem> snapshot;
    {
      // Released before the first await below: the creation and watch jobs lock the same mutex on
      // other threads and would wait forever if it were still held.
      std::lock_guard lock(parent_dirs->mu);
      for (const auto& [path, entry] : parent_dirs->entries) snapshot.push_back(SnapshotItem{path, *entry});
    }
    // Parents are handled in turn, so when two of them link to the same folder, the second finds
    // the row written for the first.
    for (const auto& item : snapshot) co_await poll_parent(state, watches, parent_dirs, item, unfinished);
  }
}

}  // namespace tessara::services
