/*
 * Deletes directories, one by path or many by body, through one shared routine. The two handlers
 * read their request and select the library; remove_directories then runs the checks, the
 * unwatching and the removal in a single blocking job, whose JSON is sent back with status 200.
 */
#include "core/runtime.h"
#include "routes/directories/maintenance.h"
#include "routes/directories/routes.h"
#include "server/caller_visibility.h"
#include "services/library/directory_maintenance.h"
#include "services/library/directory_removal.h"
#include "services/library/watch_directories.h"
#include "services/watcher/directory_watcher.h"

namespace tessara::routes::directories {
namespace {

// Every id is checked before anything changes, so a list naming an unknown directory removes
// nothing and stops no watch; then the watches go, then the directories.
// A directory the caller may not see counts as one that does not exist.
boost::asio::awaitable<core::Json> remove_directories(StatePtr state, const server::Request& req,
                                                      db::LibraryHandle library, std::vector<std::int64_t> ids,
                                                      bool keep_images) {
  // The cell may be missing. The pointer then stays null, and the job skips the unwatching and
  // goes straight to the removal. Copying the shared_ptr keeps the watcher alive until the job is
  // done.
  std::shared_ptr<services::DirectoryWatcher> watcher;
  if (auto* cell = state->directory_watcher.get()) watcher = *cell;
  auto job = [library, ids = std::move(ids), keep_images, watcher,
              seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    // This loop finishes before any other step starts: for ids 4 and 9 with 9 hidden from the
    // caller, it throws at 9 while 4 is still watched and present.
    for (std::int64_t id : ids) seen.require(*library, id, kDirectoryNotFound);
    services::require_directories(*library, ids);
    if (watcher) {
      for (std::int64_t id : ids) services::unwatch_directory(*watcher, library->uuid, id);
    }
    return services::remove_watch_directories(*library, ids, keep_images);
  };
  co_return co_await core::run_blocking(std::move(job));
}

}  // namespace

Handler delete_directory(StatePtr state, server::Request& req) {
  const auto directory_id = server::path_int<std::int64_t>(req, "directory_id");
  const auto query = server::read_query<DirectoryDeleteQuery>(req);
  const db::LibraryHandle library = services::select_library(*state->libraries, query.library_id);
  // The parentheses matter: (1, 7) makes one element of value 7, where braces would make the two
  // ids 1 and 7.
  std::vector<std::int64_t> ids(1, directory_id);
  core::Json result = co_await remove_directories(state, req, library, std::move(ids), query.keep_images);
  co_return server::json_response(200, core::dump_compact(result));
}

Handler bulk_delete_directories(StatePtr state, server::Request& req) {
  auto body = server::read_json<BulkDeleteRequest>(req);
  const db::LibraryHandle library = services::select_library(*state->libraries, body.library_id);
  core::Json result = co_await remove_directories(state, req, library, std::move(body.directory_ids), body.keep_images);
  co_return server::json_response(200, core::dump_compact(result));
}

}  // namespace tessara::routes::directories
