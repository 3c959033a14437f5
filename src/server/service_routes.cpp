#include "server/service_routes.h"

#include "core/json.h"

namespace tessara::server {

void register_service_routes(Router& router) {
  // Built as free-form values: keys go out in ascending byte order.
  static const std::string api_body = core::dump_compact(
      core::Json{{"name", kProductName}, {"status", "running"}, {"version", kProductVersion}});
  static const std::string health_body = core::dump_compact(core::Json{{"status", "healthy"}});

  router.get("/api", [](Request&) -> asio::awaitable<Response> { co_return json_response(200, api_body); });
  router.get("/health", [](Request&) -> asio::awaitable<Response> { co_return json_response(200, health_body); });
}

}  // namespace tessara::server
