#pragma once
// The /api/create routes: the studio proxy, the workflow of a gallery image and the studio's
// output folder.
#include <memory>

#include "routes/create/studio_proxy.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::server {
class RouteGroup;
}

namespace tessara::routes::create {

struct CreateRouteOptions {
  StudioProxyOptions studio;
};

// Every route of the group at "/api/create".
void register_create_routes(server::RouteGroup& group, std::shared_ptr<core::AppState> state,
                            CreateRouteOptions options = {});

}  // namespace tessara::routes::create
