#include "app/background_workers.h"

#include <optional>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/auto_mount.h"
#include "core/app_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/app_state.h"
#include "addons/addon_manager.h"
#include "addons/addon_resume.h"
#include "db/library.h"
#include "platform/system_folders.h"
#include "services/desktop/asset_scope.h"
#include "services/library/curation.h"
#include "services/library/library_roots.h"
#include "services/library/parent_directories.h"
#include "services/media/file_replacement.h"
#include "services/media/thumbnail_on_demand.h"
#include "services/media/thumbnails.h"
#include "services/watcher/directory_watcher.h"
#include "services/tasks/task_queue_start.h"

namespace tessara::app {
namespace asio = boost::asio;

namespace {
constexpr const char* kBackgroundWorkersTarget = "tessara_lib";
}

asio::awaitable<void> start_background_workers(std::shared_ptr<core::AppState> state, BackgroundOptions options) {
  // 1. Auto-mount. The job's own error (no table, no connection) and a job that ended abnormally
  // are told apart: the job hands its error back as a value.
  auto mount_job = [state]() -> std::optional<std::string> {
    try {
      auto_mount_libraries(*state);
      return std::nullopt;
    } catch (const core::AppError& e) {
      return e.message();
    }
  };
  try {
    if (auto error = co_await core::run_blocking(std::move(mount_job)))
      core::log::error(kBackgroundWorkersTarget, "[Libraries] Auto-mount failed: {}", *error);
  } catch (const core::AppError& e) {
    core::log::error(kBackgroundWorkersTarget, "[Libraries] Auto-mount worker failed: {}", e.message());
  }

  // Curation rows a killed process left naming where their files are not: settled before the
  // watcher or a queued scan could take such a file for a new one or a lost one.
  auto settle_job = [state] {
    for (const db::LibraryHandle& library : db::all_libraries(*state->libraries)) {
      try {
        services::settle_interrupted_curation(*library);
      } catch (const std::exception& e) {
        core::log::warn(kBackgroundWorkersTarget, "[Startup] Interrupted discards of {} were not settled: {}",
                        library->name, e.what());
      }
    }
  };
  try {
    co_await core::run_blocking(std::move(settle_job));
  } catch (const core::AppError& e) {
    core::log::warn(kBackgroundWorkersTarget, "[Startup] Interrupted discards were not settled: {}", e.message());
  }

  // Work files of thumbnails a killed process was making, in every library now known. Not awaited:
  // a large thumbnails folder must not hold up the rest of the start.
  auto sweep_job = [state] {
    try {
      for (const db::LibraryHandle& library : db::all_libraries(*state->libraries)) {
        const auto folder = services::thumbnails_dir(library->root);
        const std::size_t removed = services::remove_stale_thumbnail_work_files(folder);
        if (removed > 0)
          core::log::info(kBackgroundWorkersTarget, "[Startup] Removed {} leftover thumbnail work file(s) from {}", removed,
                          folder.string());
      }
      // Adjusted images a killed process was staging beside the user's files.
      const services::LibraryRoots roots = services::LibraryRoots::of(*state->libraries);
      const auto skip = [&roots](dev_t d, ino_t i) { return roots.contains(d, i) || platform::is_system_folder(d, i); };
      for (const std::string& watched : services::gather_watched_paths(*state->libraries)) {
        const std::size_t removed = services::remove_stale_adjust_work_files(watched, skip);
        if (removed > 0)
          core::log::info(kBackgroundWorkersTarget, "[Startup] Removed {} leftover adjustment work file(s) under {}",
                          removed, watched);
      }
    } catch (const std::exception& e) {
      core::log::warn(kBackgroundWorkersTarget, "[Startup] Leftover work files were not removed: {}", e.what());
    }
  };
  asio::post(core::blocking_pool(), std::move(sweep_job));

  // 2. Asset scope: silent whatever happens.
  auto scope_job = [state] { services::allow_watched_folders(*state); };
  try {
    co_await core::run_blocking(std::move(scope_job));
  } catch (...) {
  }

  // 3. Directory watcher: its start routine runs on the blocking pool, not awaited.
  auto watches = std::make_shared<services::WatchMap>(co_await asio::this_coro::executor, options.watcher);
  auto parents = std::make_shared<services::ParentFolderMap>();
  auto stop = std::make_shared<services::WatcherStopChannel>();
  // Moved into the call: the routine lets go of them before its long wait. The runtime is kept
  // running until the routine has started the tasks it spawns on it.
  auto work = std::make_shared<asio::executor_work_guard<asio::any_io_executor>>(watches->executor);
  asio::post(core::blocking_pool(), [state, watches, parents, stop, work]() mutable {
    services::run_directory_watcher(std::move(state), std::move(watches), std::move(parents), std::move(stop),
                                    [work] { work->reset(); });
  });
  auto watcher = std::make_shared<services::DirectoryWatcher>(services::DirectoryWatcher{state, watches, parents, stop});
  state->directory_watcher.set(std::move(watcher));  // an earlier watcher stays

  // 4. Task queue.
  std::size_t processors = options.processors ? options.processors : services::logical_processors();
  co_await services::start_task_queue(state, processors, options.workers, options.guardians);

  // 5. Add-ons that were running last time.
  co_await addons::resume_enabled_addons(*state->addon_manager);
}

}  // namespace tessara::app
