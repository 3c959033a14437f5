/*
 * Decides which browser origins may read responses, and wraps a service so that its answers carry
 * that decision. The layer tests the Origin header once, before the method is looked at; an
 * unlisted origin only loses the allow header, and its request is still served. OPTIONS never
 * reaches the wrapped service.
 */
#include "server/cors.h"

#include <string>

namespace tessara::server {

bool is_allowed_origin(std::string_view origin) {
  if (origin.empty()) return false;
  for (unsigned char c : origin)
    if (!((c >= 32 && c <= 126) || c == '\t')) return false;
  switch (origin.size()) {
    case 16:
      return origin == "http://localhost" || origin == "http://127.0.0.1";
    case 17:
    case 22:
    case 23:
      if (origin == kAppSchemeOrigin || origin == kAppHttpOrigin || origin == kAppHttpsOrigin) return true;
      break;
    default:
      if (origin.size() < 16) return false;
  }
  return origin.starts_with("http://localhost:") || origin.starts_with("http://127.0.0.1:");
}

Layer cors_layer() {
  return [](Service inner) -> Service {
    // The coroutine reads `inner` through this closure, which must outlive the awaitable it
    // returns.
    return [inner = std::move(inner)](Request& req) -> asio::awaitable<Response> {
      std::optional<std::string> allow_origin;
      if (auto origin = req.header("Origin"); origin && is_allowed_origin(*origin)) allow_origin = std::string(*origin);

      if (req.method == "OPTIONS") {
        Response r(200);
        if (allow_origin) r.headers.set("Access-Control-Allow-Origin", *allow_origin);
        r.headers.set("Vary", std::string(kCorsVary));
        r.headers.set("Access-Control-Allow-Methods", std::string(kCorsAllowMethods));
        r.headers.set("Access-Control-Allow-Headers", std::string(kCorsAllowHeaders));
        co_return r;
      }

      Response r = co_await inner(req);
      if (allow_origin) r.headers.set("Access-Control-Allow-Origin", *allow_origin);
      // Added, not set, so a Vary from `inner` survives.
      r.headers.add("Vary", std::string(kCorsVary));
      r.headers.set("Access-Control-Expose-Headers", std::string(kCorsExposeHeaders));
      co_return r;
    };
  };
}

}  // namespace tessara::server
