/*
 * Binds the token route and answers it: the token taken from the path is looked up among the
 * application's direct files, and the path found goes to the shared file responder.
 */
#include "routes/direct_files/routes.h"

#include "core/app_error.h"
#include "server/file_responder.h"
#include "server/request_readers.h"
#include "services/desktop/direct_file.h"

namespace tessara::routes::direct_files {

void register_direct_file_routes(server::RouteGroup& group, std::shared_ptr<core::AppState> state) {
  group.get("/{token}", [state](server::Request& req) { return serve_direct_file(state, req); });
}

boost::asio::awaitable<server::Response> serve_direct_file(std::shared_ptr<core::AppState> state,
                                                           server::Request& req) {
  const std::string token = server::path_text(req, "token");
  // Without a direct-file table the lookup is skipped, and the caller gets the same 404 as for an
  // unknown token.
  auto path = state->direct_files ? services::find_direct_file(*state->direct_files, token) : std::nullopt;
  if (!path) throw core::AppError::not_found(services::kDirectFileGone);
  co_return co_await server::serve_file(req, std::move(*path));
}

}  // namespace tessara::routes::direct_files
