#pragma once
// The directory watcher's shared handle as the start-up worker creates and publishes it: the shared
// state, the watch table by directory id, the polled parent folders and the stop channel. The
// watching itself (inotify watches, parent polling, the scans queued at start) comes with the
// watcher service; until then its start routine watches nothing.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tessara::server {
struct AppState;
}

namespace tessara::services {

struct WatchEntry;
struct ParentFolderEntry;

struct WatchMap {
  std::mutex mu;
  std::map<std::int64_t, std::shared_ptr<WatchEntry>> entries;  // guarded by mu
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
  void send() {
    {
      std::lock_guard lock(mu);
      sent = true;
    }
    cv.notify_all();
  }
};

struct DirectoryWatcher {
  std::weak_ptr<server::AppState> state;
  std::shared_ptr<WatchMap> watches;
  std::shared_ptr<ParentFolderMap> parent_dirs;
  std::shared_ptr<WatcherStopChannel> shutdown_tx;
};

// The watcher's start routine, run on the blocking pool without being awaited.
void run_directory_watcher(std::shared_ptr<server::AppState> state, std::shared_ptr<WatchMap> watches,
                           std::shared_ptr<ParentFolderMap> parent_dirs, std::shared_ptr<WatcherStopChannel> stop_rx);

}  // namespace tessara::services
