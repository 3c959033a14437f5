/*
 * Walks the system's address list once, filters each IPv4 address and files it under its
 * interface's name; a record is created only for an address that passed, so no interface comes out
 * empty.
 */
#include "platform/network_interfaces.h"

#include <cerrno>
#include <memory>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "platform/file_io.h"

namespace tessara::platform {

bool is_listed_interface_address(const boost::asio::ip::address_v4& address) {
  const auto bytes = address.to_bytes();
  return !(bytes[0] == 169 && bytes[1] == 254);
}

std::vector<NetworkInterface> list_network_interfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) throw IoError(errno);
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);

  std::vector<NetworkInterface> out;
  for (const ifaddrs* it = raw; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    const boost::asio::ip::address_v4 address(ntohl(in->sin_addr.s_addr));
    if (!is_listed_interface_address(address)) continue;
    // getifaddrs gives one entry per address: gather them under their interface, in first-seen order.
    NetworkInterface* slot = nullptr;
    for (auto& iface : out)
      if (iface.name == it->ifa_name) slot = &iface;
    if (!slot) slot = &out.emplace_back(NetworkInterface{it->ifa_name, {}});
    slot->addresses.push_back(address);
  }
  return out;
}

}  // namespace tessara::platform
