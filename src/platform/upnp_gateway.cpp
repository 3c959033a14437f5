/*
 * Finds a home router through miniupnpc and runs port-mapping calls against it, turning each
 * failure the library reports into a GatewayError. A caller first gets an UpnpGateway from
 * discover(), then passes it to the other methods, which use just its control endpoint and service
 * type. The client keeps its search options and no router state, so a router whose control URL
 * changes has to be discovered again. Library result codes go through check(), and numbers in a
 * router's answer go through read_number(), so malformed text is an error and never a silent zero.
 */
#include "platform/upnp_gateway.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <boost/asio/ip/address.hpp>

namespace tessara::platform {

namespace {

constexpr const char* kGatewayType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

// The library's code with its text: "error 718: ConflictInMappingEntry".
std::string upnp_error_text(int code) {
  // A code without a text still gives a usable message, since the number is printed either way.
  const char* text = strupnperror(code);
  return fmt::format("error {}: {}", code, text ? text : "Unknown error");
}

// Throws on any code but success, so the lines after a check() can rely on the output buffers the
// library call filled.
void check(int code) {
  if (code != UPNPCOMMAND_SUCCESS) throw GatewayError(upnp_error_text(code));
}

// Accepts the text only when all of it is one number that fits T. For uint16_t, "8080" gives 8080,
// while "", "-1", "80x" and "65536" all throw; `what` names the field in the message.
template <class T>
T read_number(const char* text, const char* what) {
  T value{};
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || ptr == text)
    throw GatewayError(fmt::format("invalid {} in the gateway's answer: '{}'", what, text));
  return value;
}

// "http://10.0.0.1:5000/rootDesc.xml" -> {"10.0.0.1:5000", "/rootDesc.xml"}
std::pair<std::string, std::string> split_location(const std::string& url) {
  std::string rest = url;
  // The scheme has to go first, or the search for the path would stop at the slashes of "://".
  if (auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return {rest, "/"};
  return {rest.substr(0, slash), rest.substr(slash)};
}

UpnpGateway search_gateway(std::chrono::milliseconds search_wait) {
  int error = 0;
  // miniupnpc sends MX = wait / 1000 and waits that long after each answer for the next one.
  const int wait_ms = static_cast<int>(std::max<std::int64_t>(1000, search_wait.count()));
  // Searches over IPv4 with a TTL of 2. The returned list is owned here and freed on every way
  // out, the throws included.
  std::unique_ptr<UPNPDev, decltype(&freeUPNPDevlist)> devices(
      upnpDiscoverDevice(kGatewayType, wait_ms, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error),
      &freeUPNPDevlist);
  if (!devices) {
    if (error == UPNPDISCOVER_SOCKET_ERROR) throw GatewayError("socket error while searching for a gateway");
    throw GatewayError("no device answered the search");
  }
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {};
  // 1 means a connected gateway and 2 one that reports itself as not connected; both are taken. 3
  // is a device that is not a gateway, 0 none at all.
  const int found = UPNP_GetValidIGD(devices.get(), &urls, &data, lan, sizeof lan);
  // Any non-zero result has filled urls, even one refused on the next line, so the guard is set up
  // before that throw.
  std::unique_ptr<UPNPUrls, decltype(&FreeUPNPUrls)> urls_guard(found ? &urls : nullptr, &FreeUPNPUrls);
  if (found != 1 && found != 2) throw GatewayError("no Internet Gateway Device among the devices that answered");

  UpnpGateway gateway;
  // The strings are copied into the gateway here, because the guard frees those in urls on return.
  std::tie(gateway.addr, gateway.root_url) = split_location(urls.rootdescURL ? urls.rootdescURL : "");
  gateway.control_url = data.first.controlurl;
  gateway.control_endpoint = urls.controlURL ? urls.controlURL : "";
  gateway.service_type = data.first.servicetype;
  return gateway;
}

class MiniupnpcClient final : public GatewayClient {
 public:
  explicit MiniupnpcClient(GatewaySearchOptions options) : options_(options) {}

  // The library blocks for as long as answers keep coming and descriptions keep loading, so the
  // search runs on a thread of its own that is left to finish alone once the limit has passed.
  UpnpGateway discover() override {
    // The thread's lambda shares ownership of the task, and the wait is captured by value, so a
    // late search touches neither this call's locals nor the client.
    auto search = std::make_shared<std::packaged_task<UpnpGateway()>>(
        [wait = options_.search_wait] { return search_gateway(wait); });
    auto result = search->get_future();
    std::thread([search] { (*search)(); }).detach();
    if (result.wait_for(options_.discovery_limit) != std::future_status::ready)
      throw GatewayError(fmt::format("no gateway was found within {} ms", options_.discovery_limit.count()));
    // Rethrows here whatever search_gateway() threw on its own thread.
    return result.get();
  }

  std::string external_ip(const UpnpGateway& gateway) override {
    char address[40] = {};
    check(UPNP_GetExternalIPAddress(gateway.control_endpoint.c_str(), gateway.service_type.c_str(), address));
    // With the error code overload, an empty or malformed address becomes a GatewayError rather
    // than a Boost exception.
    boost::system::error_code ec;
    auto parsed = boost::asio::ip::make_address(address, ec);
    if (ec) throw GatewayError(fmt::format("invalid address in the gateway's answer: '{}'", address));
    return parsed.to_string();
  }

  void add_port_mapping(const UpnpGateway& gateway, std::uint16_t external_port, std::uint16_t internal_port,
                        const std::string& internal_client, const std::string& protocol,
                        const std::string& description) override {
    // The library would send "0" as a port; a mapping of port 0 is never valid.
    if (external_port == 0 || internal_port == 0) throw GatewayError(upnp_error_text(UPNPCOMMAND_INVALID_ARGS));
    const std::string ext = std::to_string(external_port), in = std::to_string(internal_port);
    check(UPNP_AddPortMapping(gateway.control_endpoint.c_str(), gateway.service_type.c_str(), ext.c_str(), in.c_str(),
                              internal_client.c_str(), description.c_str(), protocol.c_str(), nullptr, "0"));
  }

  // The null remote host matches the one add_port_mapping() sends, so the two calls name the same
  // mapping.
  void delete_port_mapping(const UpnpGateway& gateway, std::uint16_t external_port,
                           const std::string& protocol) override {
    const std::string ext = std::to_string(external_port);
    check(UPNP_DeletePortMapping(gateway.control_endpoint.c_str(), gateway.service_type.c_str(), ext.c_str(),
                                 protocol.c_str(), nullptr));
  }

  // Reads one entry of the router's table. An index past the last entry makes the router answer
  // with an error, so a caller that counts up from 0 meets the end as a GatewayError.
  UpnpPortMapping port_mapping_at(const UpnpGateway& gateway, unsigned index) override {
    // The sizes the library fills at most.
    char ext[6] = {}, client[16] = {}, in[6] = {}, proto[4] = {}, desc[80] = {}, enabled[4] = {}, host[64] = {},
         lease[16] = {};
    const std::string idx = std::to_string(index);
    check(UPNP_GetGenericPortMappingEntry(gateway.control_endpoint.c_str(), gateway.service_type.c_str(),
                                          idx.c_str(), ext, client, in, proto, desc, enabled, host, lease));
    UpnpPortMapping m;
    m.description = desc;
    m.enabled = std::strcmp(enabled, "1") == 0;
    m.external_port = read_number<std::uint16_t>(ext, "external port");
    m.internal_client = client;
    m.internal_port = read_number<std::uint16_t>(in, "internal port");
    // An empty lease counts as 0, but other text that is not a number still throws.
    m.lease_duration = lease[0] ? read_number<std::uint32_t>(lease, "lease duration") : 0;
    m.protocol = proto;
    m.remote_host = host;
    return m;
  }

 private:
  GatewaySearchOptions options_;
};

}  // namespace

// Nothing is sent until discover() is called.
std::shared_ptr<GatewayClient> make_gateway_client(GatewaySearchOptions options) {
  return std::make_shared<MiniupnpcClient>(options);
}

}  // namespace tessara::platform
