#pragma once
// GET /api (product name, status and version) and GET /health.
#include <string_view>

#include "server/router.h"

namespace tessara::server {

inline constexpr std::string_view kProductName = "BrindleHub";
inline constexpr std::string_view kProductVersion = "2.1.0";

void register_service_routes(Router& router);

}  // namespace tessara::server
