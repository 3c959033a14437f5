#include "routes/directories/requests.h"
#include "routes/directories/routes.h"
#include "server/caller_visibility.h"

namespace tessara::routes::directories {

boost::asio::awaitable<server::Response> create_directory(std::shared_ptr<core::AppState> state,
                                                          server::Request& req) {
  const auto body = server::read_json<DirectoryCreate>(req);
  // A folder the caller may not see still refuses an overlapping add, without being named.
  core::Json answer = co_await services::add_watch_directory(
      state, body.fields(), server::CallerVisibility::of(*state, req.peer.ip).predicate());
  co_return server::json_response(200, core::dump_compact(answer));
}

}  // namespace tessara::routes::directories
