#pragma once
// Desktop pairing under /api/device-pairing: the sessions a desktop opens on its own server, and
// the grants and credential exchange this server offers as a host.
#include <memory>

#include "routes/device_pairing/options.h"
#include "server/router.h"
#include "core/app_state.h"

namespace tessara::routes::device_pairing {

void register_device_pairing_routes(server::RouteGroup& pairing, std::shared_ptr<core::AppState> state,
                                    PairingRouteOptions options = {});

}  // namespace tessara::routes::device_pairing
