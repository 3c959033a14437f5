#include "online/security.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <boost/url/parse.hpp>

#include "core/app_error.h"
#include "core/runtime.h"

namespace tessara::online {
namespace {

namespace urls = boost::urls;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;
using core::AppError;

// A network prefix of up to 128 bits, written most significant byte first.
struct Prefix {
  std::array<std::uint8_t, 16> bytes;
  unsigned bits;
};

template <std::size_t N>
bool in_prefix(const std::array<unsigned char, N>& address, const Prefix& p) {
  const unsigned whole = p.bits / 8, rest = p.bits % 8;
  for (unsigned i = 0; i < whole; ++i)
    if (address[i] != p.bytes[i]) return false;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (address[whole] & mask) == (p.bytes[whole] & mask);
}

// IANA's IPv4 special-purpose address registry, every entry whatever its "globally reachable"
// column says (sub-entries of a listed block are covered by it), plus multicast and broadcast.
constexpr Prefix kSpecialV4[] = {
    {{0}, 8},                 // this network
    {{10}, 8},                // private use
    {{100, 64}, 10},          // shared address space (carrier-grade NAT, often a VPN's own)
    {{127}, 8},               // loopback
    {{169, 254}, 16},         // link local
    {{172, 16}, 12},          // private use
    {{192, 0, 0}, 24},        // IETF protocol assignments
    {{192, 0, 2}, 24},        // documentation
    {{192, 31, 196}, 24},     // AS112
    {{192, 52, 193}, 24},     // AMT
    {{192, 88, 99}, 24},      // deprecated 6to4 relay anycast
    {{192, 168}, 16},         // private use
    {{192, 175, 48}, 24},     // direct delegation AS112
    {{198, 18}, 15},          // benchmarking
    {{198, 51, 100}, 24},     // documentation
    {{203, 0, 113}, 24},      // documentation
    {{224}, 3},               // multicast, reserved (240/4) and limited broadcast
};

// IANA's IPv6 special-purpose address registry, plus link-local, unique-local and multicast. The
// two translation prefixes that carry an IPv4 address (64:ff9b::/96 and 2002::/16) and
// IPv4-mapped addresses are judged by that address instead; see is_private_or_reserved_v6.
constexpr Prefix kSpecialV6[] = {
    {{0, 0x64, 0xff, 0x9b, 0, 1}, 48},  // local-use IPv4/IPv6 translation
    {{0x01}, 64},                       // discard-only (100::/64)
    {{0x01, 0, 0, 0, 0, 0, 0, 1}, 64},  // dummy prefix (100:0:0:1::/64)
    {{0x20, 0x01, 0x00}, 23},           // IETF protocol assignments (Teredo, benchmarking, ORCHID, AS112 ...)
    {{0x20, 0x01, 0x0d, 0xb8}, 32},     // documentation
    {{0x26, 0x20, 0x00, 0x4f, 0x80}, 48},  // direct delegation AS112
    {{0x3f, 0xff}, 20},                 // documentation
    {{0x5f, 0x00}, 16},                 // segment routing SIDs
    {{0xfc}, 7},                        // unique local
    {{0xfe, 0x80}, 10},                 // link-local
    {{0xff}, 8},                        // multicast
};

bool is_private_or_reserved_v4(const address_v4::bytes_type& b) {
  return std::any_of(std::begin(kSpecialV4), std::end(kSpecialV4), [&](const Prefix& p) { return in_prefix(b, p); });
}

address_v4::bytes_type v4_at(const address_v6::bytes_type& b, std::size_t offset) {
  return {b[offset], b[offset + 1], b[offset + 2], b[offset + 3]};
}

bool is_private_or_reserved_v6(const address_v6::bytes_type& b) {
  // The first 96 bits zero: ::, ::1 and the long-deprecated IPv4-compatible addresses, none of
  // which an internet host has.
  if (in_prefix(b, Prefix{{0}, 96})) return true;
  if (in_prefix(b, Prefix{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96})) return is_private_or_reserved_v4(v4_at(b, 12));
  // NAT64 (well-known prefix) and 6to4 reach the IPv4 address they carry: judge that one.
  if (in_prefix(b, Prefix{{0, 0x64, 0xff, 0x9b}, 96})) return is_private_or_reserved_v4(v4_at(b, 12));
  if (in_prefix(b, Prefix{{0x20, 0x02}, 16})) return is_private_or_reserved_v4(v4_at(b, 2));
  return std::any_of(std::begin(kSpecialV6), std::end(kSpecialV6), [&](const Prefix& p) { return in_prefix(b, p); });
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

std::vector<IpAddress> resolve_with_system(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    throw std::runtime_error(gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  std::vector<IpAddress> out;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    IpAddress a;
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sa->sin_addr, 4);
      a = address_v4(bytes);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sa->sin6_addr, 16);
      a = address_v6(bytes);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

// Steps before the lookup: the host the client will name and the port.
AcceptedTarget target_of(urls::url_view url) {
  AcceptedTarget t;
  switch (url.host_type()) {
    case urls::host_type::ipv4:
      t.host = url.host_ipv4_address().to_string();
      t.host_is_literal = true;
      t.addresses.push_back(address_v4(url.host_ipv4_address().to_uint()));
      break;
    case urls::host_type::ipv6: {
      const auto bytes = url.host_ipv6_address().to_bytes();
      address_v6::bytes_type b;
      std::copy(bytes.begin(), bytes.end(), b.begin());
      t.addresses.push_back(address_v6(b));
      t.host = t.addresses.front().to_string();
      t.host_is_literal = true;
      break;
    }
    case urls::host_type::name:
      t.host = lower_ascii(url.host());
      break;
    default:
      break;
  }
  if (t.host.empty()) throw AppError::bad_request("Source URL has no host");
  if (url.has_port() && !url.port().empty()) {
    t.port = url.port_number();
    if (t.port == 0 && url.port() != "0") throw AppError::bad_request("Source URL has no usable port");
  } else {
    t.port = default_port(lower_ascii(url.scheme()));
    if (t.port == 0) throw AppError::bad_request("Source URL has no usable port");
  }
  return t;
}

// Steps after the lookup: the two address rules.
void judge(const AcceptedTarget& t, std::string_view scheme, bool allow_local_network) {
  if (t.addresses.empty()) throw AppError::service_unavailable("Source host resolved to no addresses");
  if (!allow_local_network && std::any_of(t.addresses.begin(), t.addresses.end(), is_private_or_reserved_address))
    throw AppError::forbidden("Internet source resolved to a private or reserved address");
  if (scheme == "http" && !std::all_of(t.addresses.begin(), t.addresses.end(), is_private_or_reserved_address))
    throw AppError::forbidden("HTTP sources must be on the local network");
}

}  // namespace

bool is_private_or_reserved_address(const IpAddress& address) {
  if (address.is_v4()) return is_private_or_reserved_v4(address.to_v4().to_bytes());
  return is_private_or_reserved_v6(address.to_v6().to_bytes());
}

std::string normalize_source_url(std::string_view base_url, bool allow_local_network) {
  const std::string_view text = trim(base_url);
  auto parsed = urls::parse_uri(text);
  if (!parsed) throw AppError::bad_request("Source URL must be an absolute http(s) URL");
  urls::url url(*parsed);
  if (!url.encoded_user().empty() || !url.encoded_password().empty())
    throw AppError::bad_request("Source URLs cannot contain credentials");
  const std::string scheme = lower_ascii(url.scheme());
  if (scheme != "http" && scheme != "https") throw AppError::bad_request("Only http and https sources are supported");
  // A special scheme needs a host; without one the URL Standard refuses to parse it at all.
  if (!url.has_authority() || url.encoded_host().empty())
    throw AppError::bad_request("Source URL must be an absolute http(s) URL");
  if (scheme == "http" && !allow_local_network) throw AppError::bad_request("Internet sources must use HTTPS");
  if (url.has_query() || url.has_fragment())
    throw AppError::bad_request("Source base URL cannot contain query or fragment");

  url.remove_userinfo();
  url.normalize();  // lower-case scheme and host, percent-encoding, dot segments
  if (url.has_port() && (url.port().empty() || url.port_number() == default_port(scheme))) url.remove_port();
  std::string path(url.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  url.set_encoded_path(path);
  std::string out(url.buffer());
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

AcceptedTarget validate_source_url_blocking(urls::url_view url, bool allow_local_network, const Resolver& resolver) {
  AcceptedTarget t = target_of(url);
  if (!t.host_is_literal) {
    try {
      t.addresses = resolver ? resolver(t.host, t.port) : resolve_with_system(t.host, t.port);
    } catch (...) {
      throw AppError::service_unavailable("Could not resolve source host");
    }
  }
  judge(t, lower_ascii(url.scheme()), allow_local_network);
  return t;
}

boost::asio::awaitable<AcceptedTarget> validate_source_url(urls::url url, bool allow_local_network,
                                                           Resolver resolver) {
  AcceptedTarget t = target_of(url);
  if (!t.host_is_literal) {
    auto lookup = [&]() -> std::vector<IpAddress> {
      try {
        return resolver ? resolver(t.host, t.port) : resolve_with_system(t.host, t.port);
      } catch (...) {
        throw AppError::service_unavailable("Could not resolve source host");
      }
    };
    t.addresses = co_await core::run_blocking(lookup);
  }
  judge(t, lower_ascii(url.scheme()), allow_local_network);
  co_return t;
}

}  // namespace tessara::online
