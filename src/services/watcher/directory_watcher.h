#pragma once
// The directory watcher: a live file-system watch on every enabled watched directory of every open
// library, the parent folders whose new subfolders become watched directories, and the scans queued
// at start to catch what changed while the program was not running.
//
// Watches are keyed by (library uuid, directory id): directories of two libraries that share an id
// are watched independently.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "db/library.h"

namespace tessara::platform {
class FileWatcher;
}
namespace tessara::core {
struct AppState;
}

namespace tessara::services {

struct ImportOutcome;

inline constexpr std::string_view kWatcherLogTarget = "tessara_lib::services::directory_watcher";

// Every wait of the watcher, with its production value, and the import step (tests replace both).
struct WatcherOptions {
  std::chrono::milliseconds settle_wait{1000};
  std::chrono::milliseconds stability_interval{500};
  std::chrono::milliseconds unstable_wait{2000};
  std::chrono::milliseconds retry_delay{500};  // times the number of the failed attempt
  // An import that failed for a reason that passes by itself (no free descriptor, a busy database,
  // a pool time-out: is_passing_failure) is tried again this long after, up to this many times;
  // the bound lets a file whose trouble never ends go after passing_retry_delay * passing_retries.
  std::chrono::milliseconds passing_retry_delay{15'000};
  int passing_retries = 40;
  std::chrono::milliseconds parent_poll{30'000};
  // Imports one watched file (fast import); empty means import_file. Throws AppError.
  std::function<ImportOutcome(const core::AppState&, const db::LibraryContext&, const std::string& path,
                              std::int64_t directory_id)>
      import;
  // Runs right after a subfolder's row was written; what it throws fails the rest of the creation.
  std::function<void(std::int64_t directory_id)> after_subfolder_insert;
};

// (library uuid, directory id)
using WatchKey = std::pair<std::string, std::int64_t>;

struct WatchEntry {
  std::unique_ptr<platform::FileWatcher> watcher;  // owning it keeps the watch alive
  std::string path;
  db::LibraryHandle library;
  bool recursive = true;
  ~WatchEntry();
};

// The live watches, the runtime their tasks start on and the watcher's waits.
struct WatchMap {
  WatchMap(boost::asio::any_io_executor ex, WatcherOptions opts = {})
      : executor(std::move(ex)), options(std::make_shared<const WatcherOptions>(std::move(opts))) {}
  const boost::asio::any_io_executor executor;
  const std::shared_ptr<const WatcherOptions> options;
  std::mutex mu;
  std::map<WatchKey, std::shared_ptr<WatchEntry>> entries;  // guarded by mu
};

// What new subfolders of a parent folder inherit.
struct ParentFolderEntry {
  db::LibraryHandle library;
  bool recursive = true;
  bool auto_tag = false;
  bool auto_age_detect = false;
  bool show_images = true;
  bool show_videos = true;
  bool show_music = true;
};

struct ParentFolderMap {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<ParentFolderEntry>> entries;  // guarded by mu
};

// Room for one empty message: the start routine blocks on it for the rest of the run.
struct WatcherStopChannel {
  std::mutex mu;
  std::condition_variable cv;
  bool sent = false;
  bool is_sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  void send() {
    {
      std::lock_guard lock(mu);
      sent = true;
    }
    cv.notify_all();
  }
};

// The handle's end of the stop channel: sends when it is released (moves hand it on).
class WatcherStopSender {
 public:
  WatcherStopSender(std::shared_ptr<WatcherStopChannel> channel = nullptr) : channel_(std::move(channel)) {}
  WatcherStopSender(WatcherStopSender&&) noexcept = default;
  WatcherStopSender& operator=(WatcherStopSender&& other) noexcept {
    if (this != &other) {
      release();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~WatcherStopSender() { release(); }
  void send() const {
    if (channel_) channel_->send();
  }
  const std::shared_ptr<WatcherStopChannel>& channel() const { return channel_; }

 private:
  void release() {
    send();
    channel_.reset();
  }
  std::shared_ptr<WatcherStopChannel> channel_;
};

struct DirectoryWatcher {
  std::weak_ptr<core::AppState> state;
  std::shared_ptr<WatchMap> watches;
  std::shared_ptr<ParentFolderMap> parent_dirs;
  // The only sender: releasing the handle ends the start routine's wait.
  WatcherStopSender shutdown_tx;
};

// One enabled watched directory.
struct WatchTarget {
  std::int64_t id = 0;
  std::string path;
  bool recursive = true;
  db::LibraryHandle library;
};

// The enabled directories of every open library, primary first; or the first failure's text
// ("DB error for library '{}': {}", "Query error: {}").
struct LoadedTargets {
  std::vector<WatchTarget> targets;
  std::optional<std::string> error;
};
LoadedTargets load_enabled_directories(const core::AppState& state);

// Creates the file-system watch of one directory and stores it, replacing an entry under the same
// key. Blocking (a recursive tree is walked). Returns the error text: "Directory does not exist: {}",
// "Failed to create watcher: {}", "Failed to start watching: {}".
std::optional<std::string> add_watch(const std::shared_ptr<core::AppState>& state, WatchMap& watches,
                                     std::int64_t directory_id, const std::string& path, bool recursive,
                                     const db::LibraryHandle& library);

// The start routine, on the blocking pool: watches, parent folders, poller, counter backfill, one
// reconciliation scan per enabled directory, then waits on the stop channel. `started` runs once
// the pass is done, before the wait (the caller keeps its runtime alive until then).
void run_directory_watcher(std::shared_ptr<core::AppState> state, std::shared_ptr<WatchMap> watches,
                           std::shared_ptr<ParentFolderMap> parent_dirs, std::shared_ptr<WatcherStopChannel> stop_rx,
                           std::function<void()> started = {});

// The payload of a reconciliation scan: the directory's scan payload with clean_deleted true.
void queue_reconciliation_scan(const core::AppState& state, const WatchTarget& target, bool at_startup);

// Registration while the program runs (blocking, on the caller's thread; failures are only logged).
void watch_directory(DirectoryWatcher& watcher, std::int64_t directory_id, const std::string& path, bool recursive,
                     const db::LibraryHandle& library);
void unwatch_directory(DirectoryWatcher& watcher, const std::string& library_uuid, std::int64_t directory_id);
void refresh_watches(DirectoryWatcher& watcher);

// Parent folders polled for new subfolders.
void register_parent_directory(DirectoryWatcher& watcher, const std::string& path, const ParentFolderEntry& entry);
void unregister_parent_directory(DirectoryWatcher& watcher, const std::string& path);

// Fills in the counters of directories whose image_count is 0 or NULL. Blocking; silent.
void backfill_directory_counters(const std::vector<WatchTarget>& targets);

// The single place where the watcher decides that a path belongs to a library's own data folder
// (thumbnails, directory databases) met below the watched folder `watched`: events there and
// subfolders there are never taken in. Paths are compared as written (the watcher reports paths
// under the watched folder's own spelling).
bool is_library_root_path(const core::AppState& state, const std::filesystem::path& watched,
                          const std::filesystem::path& path);

// Whether any component of the path is exactly "dumpster".
bool in_dumpster(const std::filesystem::path& path);

}  // namespace tessara::services
