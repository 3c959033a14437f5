/*
 * Registers the session and grant routes on one group and gives both the same immutable options
 * object, so that they go by the same clocks.
 */
#include "routes/device_pairing/routes.h"

#include "routes/device_pairing/grants.h"
#include "routes/device_pairing/sessions.h"

namespace tessara::routes::device_pairing {

void register_device_pairing_routes(server::RouteGroup& pairing, std::shared_ptr<core::AppState> state,
                                    PairingRouteOptions options) {
  auto shared = std::make_shared<const PairingRouteOptions>(std::move(options));
  register_session_routes(pairing, state, shared);
  register_grant_routes(pairing, state, shared);
}

}  // namespace tessara::routes::device_pairing
