#pragma once
// The /api/libraries routes: list, add, inspect, change, mount, unmount and remove further
// libraries in other folders.
#include <memory>

#include "server/router.h"
#include "core/app_state.h"

namespace tessara::routes::libraries {

// Registers the routes on the "/api/libraries" group.
void register_libraries_routes(server::RouteGroup& libraries, std::shared_ptr<core::AppState> state);

}  // namespace tessara::routes::libraries
