/*
 * Removes repeated registrations of the same folder, first across libraries and then within each
 * one. The first pass needs the paths of all libraries collected up front, and the library's
 * position in that list decides which registration stays. Watches are refreshed once at the end,
 * and only if something was removed.
 */
#include <map>

#include "core/log.h"
#include "core/runtime.h"
#include "routes/directories/maintenance.h"
#include "services/library/directory_maintenance.h"
#include "services/library/directory_removal.h"
#include "services/watcher/directory_watcher.h"

#include <fmt/core.h>

namespace tessara::routes::directories {
namespace {

// One registration of a path; library_index points into the handler's libraries vector, whose
// order must stay fixed until the first pass is over.
struct Occurrence {
  std::size_t library_index;
  std::int64_t directory_id;
};

}  // namespace

Handler dedup_directories(StatePtr state, server::Request&) {
  const std::vector<db::LibraryHandle> libraries = db::all_libraries(*state->libraries);

  // Paths compare as stored, byte for byte: case and trailing-separator variants are other folders.
  std::map<std::string, std::vector<Occurrence>> paths;
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    auto list = [library = libraries[i]] { return services::list_directory_paths(*library); };
    for (auto& [path, id] : co_await core::run_blocking(std::move(list))) paths[path].push_back({i, id});
  }

  std::int64_t removed = 0;
  for (const auto& [path, occurrences] : paths) {
    if (occurrences.size() < 2) continue;
    // The library that comes first in the list keeps the path. For occurrences in libraries 0, 0
    // and 2 the survivor is 0: the one in 2 is removed, and the two in 0 are left to the second
    // pass.
    std::size_t survivor = occurrences.front().library_index;
    for (const Occurrence& o : occurrences) survivor = std::min(survivor, o.library_index);
    for (const Occurrence& o : occurrences) {
      if (o.library_index == survivor) continue;
      const db::LibraryHandle library = libraries[o.library_index];
      auto remove = [library, id = o.directory_id] {
        return services::remove_duplicate_registration(*library, id);
      };
      // A false result means nothing is counted or logged for this registration.
      if (!co_await core::run_blocking(std::move(remove))) continue;
      ++removed;
      core::log::info(services::kDirectoriesLogTarget, "[Dedup] Removed cross-library duplicate: {} (id {} from lib {})",
                      path, o.directory_id, library->uuid);
    }
  }

  // Runs after the cross-library pass, which skips repeats inside the surviving library.
  for (const db::LibraryHandle& library : libraries) {
    auto same = [library] { return services::remove_same_library_duplicates(*library); };
    removed += co_await core::run_blocking(std::move(same));
  }

  if (removed > 0) {
    if (auto* watcher = state->directory_watcher.get()) {
      auto refresh = [watcher = *watcher] { services::refresh_watches(*watcher); };
      co_await core::run_blocking(std::move(refresh));
    }
  }
  core::Json reply = core::Json::object();
  reply["message"] = fmt::format("Removed {} duplicate directories", removed);
  reply["removed"] = removed;
  co_return server::json_response(200, core::dump_compact(reply));
}

}  // namespace tessara::routes::directories
