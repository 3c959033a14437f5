#pragma once
// The /api/addons routes: status of the catalogue's add-ons, install, update, uninstall, start
// and stop, the restoration add-on's install cancel and runtime re-check.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "addons/addon_status.h"
#include "core/json.h"
#include "server/http_types.h"
#include "server/router.h"
#include "core/app_state.h"

namespace tessara::routes::addons {

using tessara::addons::readiness_json;

// Registers the routes on the "/api/addons" group.
void register_addon_routes(server::RouteGroup& addons, std::shared_ptr<core::AppState> state);

// GET "": {"addons": [status records in catalogue order]}.
boost::asio::awaitable<server::Response> list_addons(std::shared_ptr<core::AppState> state, server::Request& req);
// GET /{addon_id}: {"addon": record, "status": run state}; 404 "Addon '{id}' not found".
boost::asio::awaitable<server::Response> get_addon(std::shared_ptr<core::AppState> state, server::Request& req);

enum class AddonChange { Install, Update, Uninstall };
// POST /{addon_id}/install, /update, /uninstall: {"addon_id", "status": "installed" | "updated" |
// "uninstalled"} (the restoration add-on's install and update add "readiness").
boost::asio::awaitable<server::Response> change_addon(std::shared_ptr<core::AppState> state, server::Request& req,
                                                      AddonChange change);
// POST /{addon_id}/start: {"addon_id", "status": "started"}; 500 "Failed to start addon '{id}': {reason}".
boost::asio::awaitable<server::Response> start_addon_route(std::shared_ptr<core::AppState> state,
                                                           server::Request& req);
// POST /{addon_id}/install/cancel: {"addon_id": "lada", "status": "cancelling"}; 400 otherwise.
boost::asio::awaitable<server::Response> cancel_addon_install(std::shared_ptr<core::AppState> state,
                                                              server::Request& req);

// POST /{addon_id}/stop: {"addon_id", "status": "stopped"}; every refusal is a 500
// "Failed to stop addon '{id}': {reason}".
boost::asio::awaitable<server::Response> stop_addon_route(std::shared_ptr<core::AppState> state,
                                                          server::Request& req);
// POST /{addon_id}/probe: {"readiness": ...} of the restoration add-on's verification; 400 for any
// other id.
boost::asio::awaitable<server::Response> probe_addon(std::shared_ptr<core::AppState> state, server::Request& req);

}  // namespace tessara::routes::addons
