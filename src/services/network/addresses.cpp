/*
 * Collects this machine's IPv4 addresses, picks out an overlay address and tests whether a port
 * can be listened on. The address sources are passed in as functions, so the listing itself makes
 * no system calls of its own.
 */
#include "services/network/addresses.h"

#include <algorithm>
#include <cerrno>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/app_error.h"
#include "core/text.h"

namespace tessara::services::network {

AddressSources system_address_sources() {
  return AddressSources{[] { return core::lan_ip(); }, platform::list_network_interfaces};
}

std::vector<std::string> local_ip_addresses(const AddressSources& sources) {
  std::vector<std::string> out;
  if (auto lan = sources.lan_ip()) out.push_back(*lan);
  std::vector<platform::NetworkInterface> interfaces;
  try {
    interfaces = sources.interfaces();
  } catch (const std::exception&) {
    return out;  // a lister failure only shortens the list
  }
  for (const auto& iface : interfaces) {
    for (const auto& address : iface.addresses) {
      if (address.to_bytes()[0] == 127 || address.is_unspecified()) continue;
      std::string text = address.to_string();
      // The LAN address usually turns up again among the interfaces; the search keeps it once, in
      // first place.
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
  }
  return out;
}

std::optional<std::string> overlay_address(const std::vector<std::string>& addresses) {
  for (const auto& text : addresses) {
    in_addr parsed{};
    if (text.size() > 15 || ::inet_pton(AF_INET, text.c_str(), &parsed) != 1) continue;
    const std::uint32_t host = ntohl(parsed.s_addr);
    const unsigned first = host >> 24, second = (host >> 16) & 0xff;
    if (first == 100 && second >= 64 && second <= 127) return text;
  }
  return std::nullopt;
}

std::string http_url(const std::string& address, std::uint16_t port) { return fmt::format("http://{}:{}", address, port); }

// The answer holds for the moment of the test only, as the port is released again before
// returning.
PortTestResult test_port(std::uint16_t port) {
  PortTestResult result;
  result.port = port;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    result.error = core::os_error_text(errno);
    return result;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || ::listen(fd, 128) != 0) {
    // errno is read before close, which could overwrite it.
    result.error = core::os_error_text(errno);
  } else {
    result.available = true;
  }
  ::close(fd);
  return result;
}

}  // namespace tessara::services::network
