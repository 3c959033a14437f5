#pragma once
// The host's side of desktop pairing: POST /grants issues a one-time grant to a device that holds
// a write credential of this server (checked here, loopback callers included), and POST /exchange
// turns a grant and the desktop's signature over its challenge into a device credential.
#include <memory>

#include "routes/device_pairing/options.h"
#include "server/router.h"
#include "core/app_state.h"

namespace tessara::routes::device_pairing {

inline constexpr std::int64_t kGrantLifetimeSeconds = 120;

void register_grant_routes(server::RouteGroup& pairing, std::shared_ptr<core::AppState> state,
                           std::shared_ptr<const PairingRouteOptions> options);

}  // namespace tessara::routes::device_pairing
