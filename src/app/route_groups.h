#pragma once
// The API route groups the server serves, in their order. Each group's routes live in routes/;
// this is the one place that wires them to the shared state.
#include <memory>
#include <vector>

#include "server/build_router.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::app {

std::vector<server::RouteGroupSpec> api_route_groups(const std::shared_ptr<core::AppState>& state);

}  // namespace tessara::app
