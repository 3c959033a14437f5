// GET and POST /api/network: the network configuration with this machine's addresses, and its update.
#include "routes/network/route_parts.h"

#include <optional>
#include <string>

#include "core/json.h"
#include "core/runtime.h"
#include "server/request_readers.h"
#include "services/network/network_config.h"

namespace tessara::routes::network {

namespace {

namespace net = services::network;

// Each field is optional to keep "not sent" apart from false or 0: a body with only upnp_enabled
// set to false carries one change and leaves the other six fields empty. The level is passed on as
// text without a check here.
struct NetworkConfigUpdateBody {
  std::optional<bool> local_network_enabled;
  std::optional<bool> public_network_enabled;
  std::optional<std::uint16_t> local_port;
  std::optional<std::uint16_t> public_port;
  std::optional<std::string> auth_required_level;
  std::optional<bool> upnp_enabled;
  std::optional<bool> allow_settings_local_network;

  static constexpr auto schema() {
    using server::field;
    using B = NetworkConfigUpdateBody;
    return server::record("NetworkConfigUpdate", field("local_network_enabled", &B::local_network_enabled),
                          field("public_network_enabled", &B::public_network_enabled),
                          field("local_port", &B::local_port), field("public_port", &B::public_port),
                          field("auth_required_level", &B::auth_required_level),
                          field("upnp_enabled", &B::upnp_enabled),
                          field("allow_settings_local_network", &B::allow_settings_local_network));
  }
};

// The stored local_port when it is an unsigned JSON integer, else the running port.
std::string advertised_port(const core::Json& settings, std::uint16_t running) {
  // With 8080 stored and the server running on 9000, the result is "8080". A missing key, a
  // string, a negative number or a fraction gives "9000". The end check has to come before the
  // iterator is read.
  auto it = settings.find("local_port");
  if (it != settings.end() && it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  return std::to_string(running);
}

}  // namespace

Reply get_network_config(State state, Options options, server::Request&) {
  auto job = [state, options] {
    const core::Json settings = net::network_config_with_defaults(data_dir(*state));
    // Asked once, so local_ip and local_url in one answer cannot name different addresses.
    const auto lan = options->addresses.lan_ip();
    core::Json body = core::Json::object();
    body["all_local_ips"] = net::local_ip_addresses(options->addresses);
    body["local_ip"] = lan ? core::Json(*lan) : core::Json(nullptr);
    // The URL needs both a LAN address and the setting. It uses the stored port, so after a port
    // change it shows the new one before the restart, while get_network_addresses still reports
    // the running one.
    body["local_url"] = lan && net::is_json_true(settings, "local_network_enabled")
                            ? core::Json("http://" + *lan + ":" + advertised_port(settings, state->port))
                            : core::Json(nullptr);
    body["public_url"] = nullptr;
    // The router is not asked here, so these values say nothing about whether a gateway exists;
    // upnp_discover does the real search.
    body["upnp_status"] = net::is_json_true(settings, "upnp_enabled")
                              ? core::Json{{"external_ip", nullptr}, {"gateway_found", false}}
                              : core::Json(nullptr);
    body["settings"] = settings;
    return body;
  };
  co_return json_answer(co_await core::run_blocking(std::move(job)));
}

Reply update_network_config(State state, server::Request& req) {
  const auto body = server::read_json<NetworkConfigUpdateBody>(req);
  // The values are matched by position, so this order must follow the field order of
  // NetworkConfigUpdate. Two switched flags would still compile and would store each under the
  // other's setting.
  const net::NetworkConfigUpdate update{body.local_network_enabled, body.public_network_enabled, body.local_port,
                                        body.public_port,           body.auth_required_level,    body.upnp_enabled,
                                        body.allow_settings_local_network};
  // The job owns copies of the update and of the state pointer, so it does not lean on the
  // coroutine's locals.
  auto job = [state, update] { return net::update_network_config(data_dir(*state), update); };
  core::Json written = co_await core::run_blocking(std::move(job));
  // The settings shown are the ones the update returned, not the request's fields.
  // restart_required is true for every successful update, even one that changes nothing.
  co_return json_answer(core::Json{{"restart_required", true}, {"settings", std::move(written)}, {"success", true}});
}

}  // namespace tessara::routes::network
