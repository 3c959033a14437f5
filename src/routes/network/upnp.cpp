// The /api/network/upnp routes: find the home router and drive its port mappings. Every request
// searches for the gateway again; nothing is kept between requests.
#include "routes/network/route_parts.h"

#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "core/app_error.h"
#include "core/runtime.h"
#include "server/request_readers.h"

namespace tessara::routes::network {

namespace {

struct UpnpPortBody {
  std::uint16_t external_port = 0;
  std::optional<std::uint16_t> internal_port;
  std::optional<std::string> protocol;
  std::optional<std::string> description;

  static constexpr auto schema() {
    using server::field;
    return server::record("UPnPPortRequest", field("external_port", &UpnpPortBody::external_port),
                          field("internal_port", &UpnpPortBody::internal_port),
                          field("protocol", &UpnpPortBody::protocol), field("description", &UpnpPortBody::description));
  }
};

// Only the bytes a to z change, whatever the locale, so "udp" becomes "UDP" and non-ASCII bytes
// pass through as they are.
std::string upper_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// For the routes that can do nothing without a gateway: a GatewayError becomes an internal error
// with its own text, and other exceptions pass through. upnp_list_mappings and upnp_discover call
// discover themselves, because there a missing gateway is an ordinary answer.
platform::UpnpGateway discover_or_fail(platform::GatewayClient& client) {
  try {
    return client.discover();
  } catch (const platform::GatewayError& e) {
    throw core::AppError::internal(fmt::format("UPnP gateway discovery failed: {}", e.what()));
  }
}

}  // namespace

Reply upnp_external_ip(Options options, server::Request&) {
  auto job = [options] {
    const auto gateway = discover_or_fail(*options->gateway);
    // A separate catch gives this step its own message, so a caller can tell a failed search from
    // a gateway that was found but gave no address.
    try {
      return options->gateway->external_ip(gateway);
    } catch (const platform::GatewayError& e) {
      throw core::AppError::internal(fmt::format("Failed to get external IP: {}", e.what()));
    }
  };
  const std::string address = co_await core::run_blocking(std::move(job));
  co_return json_answer(core::Json{{"external_ip", address}, {"success", true}});
}

Reply upnp_list_mappings(Options options, server::Request&) {
  auto job = [options] {
    // Declared outside the try block so that the walk below can still use it.
    platform::UpnpGateway gateway;
    try {
      gateway = options->gateway->discover();
    } catch (const platform::GatewayError&) {
      // A missing gateway counts as success with an empty list; only the note tells it from a
      // gateway that has no mappings.
      return core::Json{{"mappings", core::Json::array()}, {"note", "No UPnP gateway found"}, {"success", true}};
    }
    core::Json mappings = core::Json::array();
    // The walk ends at the first index the gateway refuses (normally 713, past the last entry).
    for (unsigned index = 0;; ++index) {
      platform::UpnpPortMapping m;
      try {
        m = options->gateway->port_mapping_at(gateway, index);
      } catch (const platform::GatewayError&) {
        // Any GatewayError ends the walk, and the entries read so far are kept: a refusal at index
        // 3 returns the three mappings 0 to 2, and one at index 0 returns an empty list without a
        // note.
        break;
      }
      mappings.push_back(core::Json{{"description", m.description},
                                    {"enabled", m.enabled},
                                    {"external_port", m.external_port},
                                    {"internal_client", m.internal_client},
                                    {"internal_port", m.internal_port},
                                    {"lease_duration", m.lease_duration},
                                    {"protocol", m.protocol},
                                    {"remote_host", m.remote_host}});
    }
    return core::Json{{"mappings", std::move(mappings)}, {"success", true}};
  };
  co_return json_answer(co_await core::run_blocking(std::move(job)));
}

Reply upnp_close_port(Options options, server::Request& req) {
  // Read before the job is built, so a malformed port is refused without a gateway search.
  const auto external_port = server::path_int<std::uint16_t>(req, "external_port");
  auto job = [options, external_port] {
    const auto gateway = discover_or_fail(*options->gateway);
    try {
      // Only TCP mappings are removed here.
      options->gateway->delete_port_mapping(gateway, external_port, "TCP");
    } catch (const platform::GatewayError& e) {
      throw core::AppError::internal(fmt::format("Failed to remove UPnP port mapping: {}", e.what()));
    }
  };
  co_await core::run_blocking(std::move(job));
  co_return json_answer(core::Json{{"external_port", external_port}, {"success", true}});
}

Reply upnp_open_port(Options options, server::Request& req) {
  const auto body = server::read_json<UpnpPortBody>(req);
  // Raised to upper case before the check, so "udp" is accepted. The mapping, the answer and the
  // error text all use this form, not the spelling that was sent.
  const std::string protocol = upper_ascii(body.protocol.value_or("TCP"));
  if (protocol != "TCP" && protocol != "UDP")
    throw core::AppError::bad_request(fmt::format("Invalid protocol '{}'. Must be TCP or UDP", protocol));
  // Without an internal port the mapping keeps the same number on both sides: external 8443 leads
  // to 8443 on this machine.
  const std::uint16_t internal_port = body.internal_port.value_or(body.external_port);
  const std::string description = body.description.value_or("BrindleHub");

  // The job copies these values instead of moving them, because the answer after the await needs
  // them again.
  auto job = [options, external_port = body.external_port, internal_port, protocol, description] {
    // The local address is found and checked before the search, so a machine without a usable one
    // fails without waiting for the router.
    const auto lan = options->addresses.lan_ip();
    if (!lan) throw core::AppError::internal("Could not determine local IP address");
    // The address must form an IPv4 socket address with the port ("a:b:c::1:80" does not).
    const std::string socket_text = fmt::format("{}:{}", *lan, internal_port);
    boost::system::error_code ec;
    // With the error code overload a bad address is reported in ec instead of thrown, so it can be
    // turned into the app's own error. IPv6 text fails here, since only dotted IPv4 is parsed.
    const auto address = boost::asio::ip::make_address_v4(*lan, ec);
    if (ec) throw core::AppError::internal(fmt::format("Invalid local address: {}", socket_text));
    const auto gateway = discover_or_fail(*options->gateway);
    try {
      options->gateway->add_port_mapping(gateway, external_port, internal_port, address.to_string(), protocol,
                                         description);
    } catch (const platform::GatewayError& e) {
      throw core::AppError::internal(fmt::format("Failed to add UPnP port mapping: {}", e.what()));
    }
  };
  co_await core::run_blocking(std::move(job));
  co_return json_answer(core::Json{{"description", description},
                                   {"external_port", body.external_port},
                                   {"internal_port", internal_port},
                                   {"protocol", protocol},
                                   {"success", true}});
}

// Finding no gateway is a result here, not a failure of the request: the answer is still a 200,
// with gateway_found and success both false and the reason in error. Exceptions other than
// GatewayError still leave the job.
Reply upnp_discover(Options options, server::Request&) {
  auto job = [options] {
    try {
      const auto gateway = options->gateway->discover();
      return core::Json{
          {"gateway", {{"addr", gateway.addr}, {"control_url", gateway.control_url}, {"root_url", gateway.root_url}}},
          {"gateway_found", true},
          {"success", true}};
    } catch (const platform::GatewayError& e) {
      return core::Json{
          {"error", fmt::format("No UPnP gateway found: {}", e.what())}, {"gateway_found", false}, {"success", false}};
    }
  };
  co_return json_answer(co_await core::run_blocking(std::move(job)));
}

}  // namespace tessara::routes::network
