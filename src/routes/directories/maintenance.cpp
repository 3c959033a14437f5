/*
 * Runs verification, deleted-file cleanup, repair and pruning on a single directory. The first
 * three share one path: read_target resolves and checks the directory, a blocking job does the
 * work, and json_ok wraps its answer. Pruning follows the same order by itself, because it also
 * reads a body, logs its steps and passes facts about the caller to the service.
 */
#include "routes/directories/maintenance.h"

#include "core/debug_text.h"
#include "core/log.h"
#include "core/runtime.h"
#include "routes/directories/requests.h"
#include "routes/directories/routes.h"
#include "server/access_scope.h"
#include "server/caller_visibility.h"
#include "services/library/directory_maintenance.h"
#include "services/library/directory_prune.h"
#include "services/library/directory_repair.h"
#include "services/library/watch_directories.h"

namespace tessara::routes::directories {
namespace {

// The directory id and library of a single-directory route.
struct Target {
  std::int64_t directory_id;
  // The handle is copied into each job along with the id, so the job keeps its own hold on the
  // library.
  db::LibraryHandle library;
};

// Read from the request, then held to what the caller may see.
boost::asio::awaitable<Target> read_target(const core::AppState& state, const server::Request& req) {
  const auto directory_id = server::path_int<std::int64_t>(req, "directory_id");
  const auto query = server::read_query<LibraryIdQuery>(req);
  Target t{directory_id, services::select_library(*state.libraries, query.library_id)};
  // Awaited before the target is returned, so the handlers that use read_target cannot start work
  // on a directory this check refuses.
  co_await require_visible_directory(state, req, t.library, t.directory_id);
  co_return t;
}

// Dumps the JSON compactly under status 200; failures do not come through here but leave the
// handlers as exceptions.
server::Response json_ok(const core::Json& body) { return server::json_response(200, core::dump_compact(body)); }

}  // namespace

Handler verify_directory(StatePtr state, server::Request& req) {
  const Target t = co_await read_target(*state, req);
  auto job = [t] { return services::run_directory_verification(*t.library, t.directory_id); };
  co_return json_ok(co_await core::run_blocking(std::move(job)));
}

Handler clean_deleted_files(StatePtr state, server::Request& req) {
  const Target t = co_await read_target(*state, req);
  auto job = [t] { return services::run_deleted_file_cleanup(*t.library, t.directory_id); };
  co_return json_ok(co_await core::run_blocking(std::move(job)));
}

Handler repair_directory(StatePtr state, server::Request& req) {
  const Target t = co_await read_target(*state, req);
  auto job = [t] { return services::run_directory_repair(*t.library, t.directory_id); };
  co_return json_ok(co_await core::run_blocking(std::move(job)));
}

Handler prune_directory(StatePtr state, server::Request& req) {
  const auto directory_id = server::path_int<std::int64_t>(req, "directory_id");
  const auto query = server::read_query<LibraryIdQuery>(req);
  const auto body = server::read_json<PruneRequest>(req);
  // Logged before the library is selected, so a request that fails at that step still leaves a
  // trace of what was asked.
  core::log::info(services::kDirectoriesLogTarget, "[Prune] Request: directory_id={}, library_id={}", directory_id,
                  core::debug_text_option(query.library_id));
  const db::LibraryHandle library = services::select_library(*state->libraries, query.library_id);
  co_await require_visible_directory(*state, req, library, directory_id);
  core::log::info(services::kDirectoriesLogTarget, "[Prune] Resolved library: uuid={}, name={}, data_dir={}",
                  library->uuid, library->name, library->root.string());

  services::PruneOptions options;
  // The service gets no request, so whether the caller is on this machine has to be worked out
  // here and passed along.
  options.caller_is_local = server::access_scope_for_ip(req.peer.ip) == server::kScopeLocalhost;
  // Nor may the dumpster lie in a folder the caller may not see.
  options.visible = [seen = server::CallerVisibility::of(*state, req.peer.ip)](db::Connection& conn) {
    // The caller's visibility is captured now, but the ids are looked up when the service calls
    // this, on the connection it supplies.
    return seen.directory_ids(conn);
  };
  // The job passes on a reference to the state's libraries, so it captures state to keep them
  // alive until the prune ends. An absent dumpster path is handed over as nullopt.
  auto job = [state, library, directory_id, dumpster = body.dumpster_path, options] {
    return services::run_directory_prune(*state->libraries, *library, directory_id, dumpster, options);
  };
  co_return json_ok(co_await core::run_blocking(std::move(job)));
}

}  // namespace tessara::routes::directories
