#include "services/watcher/directory_watcher.h"

namespace tessara::services {

void run_directory_watcher(std::shared_ptr<server::AppState>, std::shared_ptr<WatchMap>,
                           std::shared_ptr<ParentFolderMap>, std::shared_ptr<WatcherStopChannel>) {
  // Watching arrives with the watcher service; returning at once keeps the blocking thread free.
}

}  // namespace tessara::services
