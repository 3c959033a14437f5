/*
 * Connects the network paths to their handlers and supplies what those handlers share: the data
 * folder, the JSON answer and the options. Registration freezes the options into one const object,
 * and the callbacks that need it copy a pointer to it, so they share one gateway client and one
 * set of address sources. The UPnP routes receive only the options, without the app state. Values
 * from the environment count only if network_options_from_env runs first and its result is passed
 * to the registration.
 */
#include "routes/network/routes.h"

#include <chrono>
#include <cstdlib>

#include "db/library.h"
#include "routes/network/route_parts.h"
#include "server/http_types.h"

namespace tessara::routes::network {

// The result refers into the primary library, so the caller must hold the state while using it;
// the jobs do so by capturing the shared pointer.
const std::filesystem::path& data_dir(const core::AppState& state) { return state.libraries->primary()->root; }

// The status is fixed at 200, so a handler reports any other status by throwing instead of
// returning through here.
server::Response json_answer(const core::Json& body) { return server::json_response(200, core::dump_compact(body)); }

NetworkRouteOptions network_options_from_env() {
  NetworkRouteOptions options;
  const char* wait = std::getenv("TESSARA_UPNP_SEARCH_WAIT_MS");
  const char* limit = std::getenv("TESSARA_UPNP_DISCOVERY_LIMIT_MS");
  // With neither variable set, the default client stays. With only one set, the other wait keeps
  // the default of GatewaySearchOptions.
  if (wait || limit) {
    platform::GatewaySearchOptions search;
    // Only the leading number counts: "1500" gives 1500 ms, and text that starts with no number
    // gives 0 ms.
    if (wait) search.search_wait = std::chrono::milliseconds(std::strtol(wait, nullptr, 10));
    if (limit) search.discovery_limit = std::chrono::milliseconds(std::strtol(limit, nullptr, 10));
    options.gateway = platform::make_gateway_client(search);
  }
  return options;
}

void register_network_routes(server::RouteGroup& network, std::shared_ptr<core::AppState> state,
                             NetworkRouteOptions options) {
  auto opts = std::make_shared<const NetworkRouteOptions>(std::move(options));
  network.get("/", [state, opts](server::Request& r) { return get_network_config(state, opts, r); });
  network.post("/", [state](server::Request& r) { return update_network_config(state, r); });
  network.get("/addresses", [state, opts](server::Request& r) { return get_network_addresses(state, opts, r); });
  network.post("/test-port", [state](server::Request& r) { return test_port(state, r); });
  network.get("/qr-data", [state, opts](server::Request& r) { return get_qr_data(state, opts, r); });
  network.post("/verify-handshake", [state, opts](server::Request& r) { return verify_handshake(state, opts, r); });
  network.get("/upnp/external-ip", [opts](server::Request& r) { return upnp_external_ip(opts, r); });
  network.get("/upnp/mappings", [opts](server::Request& r) { return upnp_list_mappings(opts, r); });
  network.del("/upnp/close-port/{external_port}", [opts](server::Request& r) { return upnp_close_port(opts, r); });
  network.post("/upnp/open-port", [opts](server::Request& r) { return upnp_open_port(opts, r); });
  network.post("/upnp/discover", [opts](server::Request& r) { return upnp_discover(opts, r); });
}

}  // namespace tessara::routes::network
