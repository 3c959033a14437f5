#pragma once
// This machine's addresses as other devices reach it: the LAN address, the list of IPv4 addresses
// of its interfaces, an address of an overlay network in 100.64.0.0/10, and whether a port could
// be listened on.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/network_interfaces.h"

namespace tessara::services::network {

// Where the addresses come from; tests replace both.
struct AddressSources {
  // The address of the interface holding the default route (core::lan_ip).
  std::function<std::optional<std::string>()> lan_ip;
  platform::InterfaceLister interfaces;
};
AddressSources system_address_sources();

// The LAN address first (when found), then every listed IPv4 address that is not 127.x.x.x or
// 0.0.0.0, in the lister's order, each text once. A failing lister leaves only the LAN address.
std::vector<std::string> local_ip_addresses(const AddressSources& sources);

// The first entry that reads in full as an IPv4 address in 100.64.0.0/10.
std::optional<std::string> overlay_address(const std::vector<std::string>& addresses);

// "http://{address}:{port}"
std::string http_url(const std::string& address, std::uint16_t port);

struct PortTestResult {
  bool available = false;
  // The system's text, "... (os error N)", when not available.
  std::optional<std::string> error;
  std::uint16_t port = 0;
};

// Binds a TCP socket to 0.0.0.0:port and listens (backlog 128), then closes it at once.
PortTestResult test_port(std::uint16_t port);

}  // namespace tessara::services::network
