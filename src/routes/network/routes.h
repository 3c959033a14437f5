#pragma once
// The /api/network routes: the network settings, this server's addresses, the port test, the
// connection QR payload with its handshake, and UPnP port forwarding on the home router.
#include <memory>

#include "server/router.h"
#include "server/state.h"
#include "services/network/addresses.h"
#include "services/network/handshake.h"

namespace tessara::routes::network {

// What the routes ask of the machine and of time; tests replace them.
struct NetworkRouteOptions {
  services::network::AddressSources addresses = services::network::system_address_sources();
  services::network::HandshakeClocks clocks;
};

// Registers the routes on the "/api/network" group.
void register_network_routes(server::RouteGroup& network, std::shared_ptr<server::AppState> state,
                             NetworkRouteOptions options = {});

}  // namespace tessara::routes::network
