#pragma once
// The outbound address policy of remote sources: the canonical form of a user's base URL, the
// check before every request and redirect hop, and the classifier of private and reserved
// addresses both rest on. The check hands on the addresses it accepted; the remote client
// connects to those only, so a name that resolves differently a moment later reaches nothing new.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace tessara::online {

using IpAddress = boost::asio::ip::address;

// Host name and port to addresses, in the resolver's own order. Throws on a failed lookup.
// Blocking: it runs on the blocking pool.
using Resolver = std::function<std::vector<IpAddress>(const std::string& host, std::uint16_t port)>;

// A URL that passed the policy: the host as the client will name it (an IPv6 literal without its
// brackets), the port, and the addresses a connection may go to.
struct AcceptedTarget {
  std::string host;
  std::uint16_t port = 0;
  bool host_is_literal = false;
  std::vector<IpAddress> addresses;
};

// The user's base URL in its stored form. Throws AppError BadRequest with the policy's texts.
std::string normalize_source_url(std::string_view base_url, bool allow_local_network);

// Runs the policy on a URL: BadRequest (no host, no usable port), ServiceUnavailable (lookup
// failed, no address), Forbidden (an address outside what the flag allows). The lookup runs on
// the blocking pool; an IP literal host is judged as itself without one. An empty resolver
// means the system's.
boost::asio::awaitable<AcceptedTarget> validate_source_url(boost::urls::url url, bool allow_local_network,
                                                           Resolver resolver = {});
// The same, for code already on the blocking pool.
AcceptedTarget validate_source_url_blocking(boost::urls::url_view url, bool allow_local_network,
                                            const Resolver& resolver = {});

// True for every range of IANA's IPv4 and IPv6 special-purpose address registries, multicast,
// IPv6 link-local and unique-local; IPv4-mapped, NAT64 (64:ff9b::/96) and 6to4 (2002::/16)
// addresses are judged by the IPv4 address they carry.
bool is_private_or_reserved_address(const IpAddress& address);

}  // namespace tessara::online
