#pragma once
// The second half of start-up, run once as a detached task after the HTTP server was spawned:
// auto-mount, removal of thumbnail work files a killed process left, asset scope, directory
// watcher, task queue, add-on resume. Nothing waits for it and no failure in it stops the program.
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "services/tagging/guardians.h"
#include "services/tasks/task_worker.h"
#include "services/watcher/directory_watcher.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::app {

struct BackgroundOptions {
  // The processor count of the worker-count rule; 0 asks the system.
  std::size_t processors = 0;
  // Handed to every task worker (tests shorten its waits).
  services::TaskWorkerOptions workers;
  // The tag and age guardians' waits.
  services::GuardianTimings guardians;
  // The directory watcher's waits and import step (tests shorten and replace them).
  services::WatcherOptions watcher;
};

boost::asio::awaitable<void> start_background_workers(std::shared_ptr<core::AppState> state,
                                                      BackgroundOptions options = {});

}  // namespace tessara::app
