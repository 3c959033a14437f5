// GET /api/network/addresses and POST /api/network/test-port.
#include "routes/network/route_parts.h"

#include "core/runtime.h"
#include "db/library.h"
#include "server/request_readers.h"
#include "services/network/network_config.h"

namespace tessara::routes::network {

namespace {

namespace net = services::network;

struct PortTestBody {
  std::uint16_t port = 0;
  static constexpr auto schema() { return server::record("PortTestRequest", server::field("port", &PortTestBody::port)); }
};

}  // namespace

Reply get_network_addresses(State state, Options options, server::Request&) {
  // Copying both shared pointers keeps the state and the options alive for as long as the job
  // runs.
  auto job = [state, options] {
    const auto addresses = net::local_ip_addresses(options->addresses);
    const core::Json settings = net::network_config_with_defaults(data_dir(*state));
    core::Json body = core::Json::object();
    // Stays null unless the setting is true and a LAN address is found, so the key is present in
    // each answer.
    body["local_url"] = nullptr;
    // The running port, not the stored local_port: this is how the caller reaches this server now.
    if (net::is_json_true(settings, "local_network_enabled"))
      if (auto lan = options->addresses.lan_ip()) body["local_url"] = net::http_url(*lan, state->port);
    body["server_id"] = state->libraries->primary()->uuid;
    body["server_port"] = state->port;
    // Picked from the address list gathered at the top of the job. Unlike local_url, it does not
    // depend on local_network_enabled.
    const auto overlay = net::overlay_address(addresses);
    body["tailscale_url"] = overlay ? core::Json(net::http_url(*overlay, state->port)) : core::Json(nullptr);
    return body;
  };
  co_return json_answer(co_await core::run_blocking(std::move(job)));
}

// The test needs nothing but the port number, so the state goes unnamed. The number is copied into
// the job, which then has no tie to the request.
Reply test_port(State, server::Request& req) {
  const auto body = server::read_json<PortTestBody>(req);
  auto job = [port = body.port] { return net::test_port(port); };
  const auto result = co_await core::run_blocking(std::move(job));
  // The error key is sent even on success, as null, so a client can read the same three keys in
  // both cases.
  co_return json_answer(core::Json{{"available", result.available},
                                   {"error", result.error ? core::Json(*result.error) : core::Json(nullptr)},
                                   {"port", result.port}});
}

}  // namespace tessara::routes::network
