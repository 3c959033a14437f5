#pragma once
// The handlers of the /api/network routes, shared by the route files and their registration.
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "routes/network/routes.h"
#include "server/http_types.h"
#include "core/app_state.h"

namespace tessara::routes::network {

using State = std::shared_ptr<core::AppState>;
using Reply = boost::asio::awaitable<server::Response>;
using Options = std::shared_ptr<const NetworkRouteOptions>;

// The primary library's root, where settings.json lies.
const std::filesystem::path& data_dir(const core::AppState& state);
server::Response json_answer(const core::Json& body);

// GET /
Reply get_network_config(State state, Options options, server::Request& req);
// POST /
Reply update_network_config(State state, server::Request& req);
// GET /addresses
Reply get_network_addresses(State state, Options options, server::Request& req);
// POST /test-port
Reply test_port(State state, server::Request& req);
// GET /qr-data
Reply get_qr_data(State state, Options options, server::Request& req);
// POST /verify-handshake
Reply verify_handshake(State state, Options options, server::Request& req);
// GET /upnp/external-ip
Reply upnp_external_ip(Options options, server::Request& req);
// GET /upnp/mappings
Reply upnp_list_mappings(Options options, server::Request& req);
// DELETE /upnp/close-port/{external_port}
Reply upnp_close_port(Options options, server::Request& req);
// POST /upnp/open-port
Reply upnp_open_port(Options options, server::Request& req);
// POST /upnp/discover
Reply upnp_discover(Options options, server::Request& req);

}  // namespace tessara::routes::network
