/*
 * Points a directory at a new path on request. The handler reads the id, query and body, has the
 * new path canonicalized in one blocking job, selects the library and checks that the caller may
 * see the directory. A second blocking job then does the move, and the JSON it returns becomes the
 * 200 answer.
 */
#include "core/runtime.h"
#include "routes/directories/folder_requests.h"
#include "routes/directories/folder_routes.h"
#include "routes/directories/requests.h"
#include "routes/directories/routes.h"
#include "server/caller_visibility.h"
#include "services/library/directory_path_move.h"

namespace tessara::routes::directories {

boost::asio::awaitable<server::Response> update_directory_path(std::shared_ptr<core::AppState> state,
                                                               server::Request& req) {
  const auto directory_id = server::path_int<std::int64_t>(req, "directory_id");
  const auto query = server::read_query<LibraryIdQuery>(req);
  const auto body = server::read_json<UpdatePathRequest>(req);

  auto check = [new_path = body.new_path] { return services::canonical_new_path(new_path); };
  const std::string new_path_text = co_await core::run_blocking(std::move(check));
  const db::LibraryHandle library = services::select_library(*state->libraries, query.library_id);
  co_await require_visible_directory(*state, req, library, directory_id);

  // The visibility predicate is built here, on the coroutine. The job holds copies and the shared
  // state, so it needs nothing from req while it runs elsewhere.
  auto job = [state, library, directory_id, new_path_text,
              visible = server::CallerVisibility::of(*state, req.peer.ip).predicate()] {
    return services::move_directory_path(library, *state, directory_id, new_path_text, visible);
  };
  core::Json answer = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(answer));
}

}  // namespace tessara::routes::directories
