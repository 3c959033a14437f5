#pragma once
// A UPnP Internet Gateway Device client: finds the home router by an SSDP search and drives the
// port mappings of its WAN connection service through SOAP calls. Every call blocks (run it on the
// blocking pool); every failure is a GatewayError whose text says what went wrong.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace tessara::platform {

class GatewayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UpnpGateway {
  // The description server's socket address ("10.0.0.1:5000").
  std::string addr;
  // The path of the root description, from the search answer's LOCATION.
  std::string root_url;
  // The WAN connection service's control URL as the description names it.
  std::string control_url;
  // What the calls need: the absolute control URL and the service type.
  std::string control_endpoint;
  std::string service_type;
};

struct UpnpPortMapping {
  std::string description;
  bool enabled = false;
  std::uint16_t external_port = 0;
  std::string internal_client;
  std::uint16_t internal_port = 0;
  std::uint32_t lease_duration = 0;
  std::string protocol;
  std::string remote_host;
};

class GatewayClient {
 public:
  virtual ~GatewayClient() = default;
  virtual UpnpGateway discover() = 0;
  virtual std::string external_ip(const UpnpGateway& gateway) = 0;
  // Permanent (lease 0), enabled, for any remote host. Port 0 is refused before anything is sent.
  virtual void add_port_mapping(const UpnpGateway& gateway, std::uint16_t external_port, std::uint16_t internal_port,
                                const std::string& internal_client, const std::string& protocol,
                                const std::string& description) = 0;
  virtual void delete_port_mapping(const UpnpGateway& gateway, std::uint16_t external_port,
                                   const std::string& protocol) = 0;
  virtual UpnpPortMapping port_mapping_at(const UpnpGateway& gateway, unsigned index) = 0;
};

struct GatewaySearchOptions {
  // How long the one M-SEARCH waits for answers (its MX, in whole seconds).
  std::chrono::milliseconds search_wait{3000};
  // The whole discovery, descriptions included, is given up after this.
  std::chrono::milliseconds discovery_limit{10000};
};

// The client over miniupnpc: one search for the InternetGatewayDevice:1 type from an ephemeral
// port on all interfaces.
std::shared_ptr<GatewayClient> make_gateway_client(GatewaySearchOptions options = {});

}  // namespace tessara::platform
