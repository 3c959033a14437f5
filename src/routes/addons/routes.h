#pragma once
// The /api/addons routes: stopping a sidecar add-on and re-checking the restoration add-on's runtime.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "addons/lada_deployment.h"
#include "core/json.h"
#include "server/http_types.h"
#include "server/router.h"
#include "server/state.h"

namespace tessara::routes::addons {

// Registers the routes on the "/api/addons" group.
void register_addon_routes(server::RouteGroup& addons, std::shared_ptr<server::AppState> state);

// POST /{addon_id}/stop: {"addon_id", "status": "stopped"}; every refusal is a 500
// "Failed to stop addon '{id}': {reason}".
boost::asio::awaitable<server::Response> stop_addon_route(std::shared_ptr<server::AppState> state,
                                                          server::Request& req);
// POST /{addon_id}/probe: {"readiness": ...} of the restoration add-on's verification; 400 for any
// other id.
boost::asio::awaitable<server::Response> probe_addon(std::shared_ptr<server::AppState> state, server::Request& req);

// {"active_backend", "configured_backend", "probe_evidence", "reason", "status"}.
core::Json readiness_json(const tessara::addons::LadaReadiness& readiness);

}  // namespace tessara::routes::addons
