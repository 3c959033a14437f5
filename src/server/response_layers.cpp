/*
 * The inner service is awaited first, and the header is added to its finished response only when
 * no header of that name is there, so a handler's own Cache-Control outlives the no-store default.
 */
#include "server/response_layers.h"

namespace tessara::server {

Layer set_header_if_absent(std::string name, std::string value) {
  return [name = std::move(name), value = std::move(value)](Service inner) -> Service {
    return [inner = std::move(inner), name, value](Request& req) -> asio::awaitable<Response> {
      Response r = co_await inner(req);
      if (!r.headers.contains(name)) r.headers.add(name, value);
      co_return r;
    };
  };
}

Layer cache_control_no_store() { return set_header_if_absent("Cache-Control", "no-store"); }
Layer referrer_policy_no_referrer() { return set_header_if_absent("Referrer-Policy", "no-referrer"); }

}  // namespace tessara::server
