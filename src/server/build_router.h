#pragma once
// Builds the one router: service routes, the API groups in their order, the response-header
// layers, the thumbnail files, the access-control slot, the remote proxy, the cross-origin layer,
// and the front end's files with the page fallback.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/router.h"

namespace tessara::server {

// One API group: its prefix and the function that registers its routes (one per routes/ module).
struct RouteGroupSpec {
  std::string prefix;
  std::function<void(RouteGroup&)> register_routes;
};

struct RouterConfig {
  // The primary library's root: thumbnails are served from data_dir / "thumbnails".
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> frontend_dir;
  // Routes of the main router beside GET /api and GET /health (full paths).
  std::vector<std::function<void(Router&)>> main_routes;
  // The API groups, registered in this order.
  std::vector<RouteGroupSpec> groups;
  // The access-control layer; until it exists nothing is checked here.
  Layer access_control;
  // The remote-server proxy, nested at "/remote" (every method, raw body stream).
  Service remote_proxy;
};

Router build_router(const RouterConfig& config);

}  // namespace tessara::server
