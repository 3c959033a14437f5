#pragma once
// The machine's network interfaces with their IPv4 unicast addresses, as the system lists them.
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

namespace tessara::platform {

struct NetworkInterface {
  std::string name;
  // In the order the system gives them.
  std::vector<boost::asio::ip::address_v4> addresses;
};

// Lists the interfaces; tests put a list of their own in its place. Throws IoError when the system
// cannot list them.
using InterfaceLister = std::function<std::vector<NetworkInterface>()>;

// The system's interfaces (getifaddrs), in its order, each with its IPv4 addresses other than
// link-local ones; interfaces left without an address are dropped.
std::vector<NetworkInterface> list_network_interfaces();

// What the lister keeps of an address: IPv4 outside 169.254.0.0/16.
bool is_listed_interface_address(const boost::asio::ip::address_v4& address);

}  // namespace tessara::platform
