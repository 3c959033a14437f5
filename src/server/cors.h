#pragma once
// The cross-origin layer: which response headers a browser gets, never whether a request is served.
#include <string_view>

#include "server/http_types.h"

namespace tessara::server {

// The desktop window's page origins (custom scheme, and the http/https forms on its local host name).
inline constexpr std::string_view kAppSchemeOrigin = "bhapp://localhost";
inline constexpr std::string_view kAppHttpOrigin = "http://bhapp.localhost";
inline constexpr std::string_view kAppHttpsOrigin = "https://bhapp.localhost";

inline constexpr std::string_view kCorsAllowMethods = "GET,POST,PUT,PATCH,DELETE,OPTIONS";
inline constexpr std::string_view kCorsAllowHeaders = "authorization,content-type,range,accept,x-tessara-pairing-secret";
inline constexpr std::string_view kCorsExposeHeaders = "content-range,content-length,accept-ranges";
inline constexpr std::string_view kCorsVary = "origin, access-control-request-method, access-control-request-headers";

// The origin test, on the Origin header's bytes.
bool is_allowed_origin(std::string_view origin);

// Answers every OPTIONS request itself (preflight); adds the origin headers to everything else.
Layer cors_layer();

}  // namespace tessara::server
