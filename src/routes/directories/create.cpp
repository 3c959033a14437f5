#include "routes/directories/requests.h"
#include "routes/directories/routes.h"

namespace tessara::routes::directories {

boost::asio::awaitable<server::Response> create_directory(std::shared_ptr<core::AppState> state,
                                                          server::Request& req) {
  const auto body = server::read_json<DirectoryCreate>(req);
  core::Json answer = co_await services::add_watch_directory(state, body.fields());
  co_return server::json_response(200, core::dump_compact(answer));
}

}  // namespace tessara::routes::directories
