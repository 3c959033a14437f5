#pragma once
// The /api/network routes: the network settings, this server's addresses, the port test, the
// connection QR payload with its handshake, and UPnP port forwarding on the home router.
#include <memory>

#include "platform/upnp_gateway.h"
#include "server/router.h"
#include "core/app_state.h"
#include "services/network/addresses.h"
#include "services/network/handshake.h"

namespace tessara::routes::network {

// What the routes ask of the machine and of time; tests replace them.
struct NetworkRouteOptions {
  services::network::AddressSources addresses = services::network::system_address_sources();
  services::network::HandshakeClocks clocks;
  // Made with the production waits (3 s search, 10 s in all).
  std::shared_ptr<platform::GatewayClient> gateway = platform::make_gateway_client();
};

// The production options; tests shorten the gateway search's waits through
// TESSARA_UPNP_SEARCH_WAIT_MS (whole seconds, at least one) and TESSARA_UPNP_DISCOVERY_LIMIT_MS.
NetworkRouteOptions network_options_from_env();

// Registers the routes on the "/api/network" group.
void register_network_routes(server::RouteGroup& network, std::shared_ptr<core::AppState> state,
                             NetworkRouteOptions options = {});

}  // namespace tessara::routes::network
