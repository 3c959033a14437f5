#pragma once
// The host's view of paired devices under /api/device-pairing: the list and the revocation. Only
// host-machine callers reach them (the access-control layer refuses everyone else).
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "server/http_types.h"
#include "server/router.h"
#include "core/app_state.h"

namespace tessara::db {
class Statement;
}

namespace tessara::routes::users {

// One row of the device list as {"createdAt", "deviceId", "displayName", "lastSeenAt",
// "publicKeyFingerprint", "revokedAt"}.
core::OrderedJson paired_device_json(const db::Statement& row);

// GET /devices
boost::asio::awaitable<server::Response> list_paired_devices(std::shared_ptr<core::AppState> state,
                                                             server::Request& req);
// DELETE /devices/{device_id}
boost::asio::awaitable<server::Response> revoke_paired_device(std::shared_ptr<core::AppState> state,
                                                              server::Request& req);

// Registers the device routes on the "/api/device-pairing" group.
void register_device_routes(server::RouteGroup& pairing, std::shared_ptr<core::AppState> state);

}  // namespace tessara::routes::users
