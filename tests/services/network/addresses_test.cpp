/*
 * Checks how the machine's IPv4 addresses are collected, how one overlay address is picked from
 * them, and how a TCP port is probed. An AddressSources value holds two callables, one for the LAN
 * address and one for the interface list, so the address tests feed in fixed data instead of
 * asking the system. The list from local_ip_addresses goes straight into overlay_address, which
 * makes its order matter to both results. The port test works differently: it opens a real
 * listening socket and probes the port that socket holds.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/file_io.h"
#include "services/network/addresses.h"

namespace tessara::services::network {
namespace {

using boost::asio::ip::make_address_v4;

// Boost's make_address_v4 throws on malformed text, so a typo in a test address ends the test
// instead of dropping the entry.
platform::NetworkInterface iface(std::string name, std::vector<std::string> addresses) {
  platform::NetworkInterface out{std::move(name), {}};
  for (const auto& a : addresses) out.addresses.push_back(make_address_v4(a));
  return out;
}

// What the system lister would hand over: its own filter applied to raw interface lists.
std::vector<platform::NetworkInterface> as_listed(std::vector<platform::NetworkInterface> raw) {
  // Only addresses are erased, so an interface such as "lo" stays in the list with no addresses
  // left.
  for (auto& i : raw) std::erase_if(i.addresses, [](const auto& a) { return !platform::is_listed_interface_address(a); });
  return raw;
}

TEST(LocalAddresses, LanAddressFirstThenListedAddressesOnceEach) {
  struct Case {
    std::string name;
    std::optional<std::string> lan;
    std::vector<platform::NetworkInterface> interfaces;
    std::vector<std::string> expected;
    std::optional<std::string> overlay;
  };
  const Case cases[] = {
      {"one adapter behind the default route",
       "192.168.1.20",
       {iface("lo", {"127.0.0.1"}), iface("eth0", {"192.168.1.20"})},
       {"192.168.1.20"},
       std::nullopt},
      {"loopback, link-local and the unspecified address left out",
       std::nullopt,
       {iface("eth0", {"127.0.0.1", "169.254.10.5", "10.0.0.7"}), iface("odd", {"0.0.0.0", "127.8.9.1"})},
       {"10.0.0.7"},
       std::nullopt},
      {"repeats across interfaces dropped, order kept",
       "10.0.0.7",
       {iface("a", {"172.16.0.2", "10.0.0.7"}), iface("b", {"172.16.0.2", "192.168.5.5"})},
       {"10.0.0.7", "172.16.0.2", "192.168.5.5"},
       std::nullopt},
      {"overlay range edges: 100.63.255.1 and 100.128.0.1 outside, 100.127.255.254 inside",
       std::nullopt,
       {iface("vpn", {"100.63.255.1", "100.128.0.1", "100.127.255.254", "100.64.0.1"})},
       {"100.63.255.1", "100.128.0.1", "100.127.255.254", "100.64.0.1"},
       "100.127.255.254"},
      {"overlay lower edge", std::nullopt, {iface("vpn", {"100.64.0.1"})}, {"100.64.0.1"}, "100.64.0.1"},
      {"no network at all", std::nullopt, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    AddressSources sources{[&] { return c.lan; }, [&] { return as_listed(c.interfaces); }};
    const auto list = local_ip_addresses(sources);
    EXPECT_EQ(list, c.expected) << c.name;
    EXPECT_EQ(overlay_address(list), c.overlay) << c.name;
  }
}

// An IoError from the lister must not escape or discard the LAN address that was already found.
TEST(LocalAddresses, AFailingListerLeavesTheLanAddressAlone) {
  AddressSources sources{[] { return std::optional<std::string>("192.168.1.20"); },
                         []() -> std::vector<platform::NetworkInterface> { throw platform::IoError(EACCES); }};
  EXPECT_EQ(local_ip_addresses(sources), std::vector<std::string>{"192.168.1.20"});
}

TEST(LocalAddresses, OverlayPickNeedsAWholeDottedAddress) {
  // Trailing text, a leading space and zero-padded parts each disqualify an entry, so the pick
  // falls through to the last one.
  EXPECT_EQ(overlay_address({"100.64.0.1x", " 100.64.0.1", "100.064.0.01", "100.100.100.100"}), "100.100.100.100");
}

TEST(PortTest, APortHeldByAListenerIsUnavailableWithTheSystemText) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the struct leaves sin_port at 0, which asks the kernel for a free port, so no fixed
  // number can clash with another process.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // getsockname has filled in the port the kernel chose, in network byte order.
  const auto held = ntohs(a.sin_port);

  // The listener must stay open until this call returns, because its hold on the port is what is
  // being tested.
  const PortTestResult busy = test_port(held);
  EXPECT_FALSE(busy.available);
  // 98 is EADDRINUSE on Linux, so the expected text is tied to that platform.
  EXPECT_EQ(busy.error, "Address already in use (os error 98)");
  EXPECT_EQ(busy.port, held);
  ::close(fd);

  // Port 0 can be bound whatever is in use, and the result repeats the 0 that was asked for, not a
  // port the system picked.
  const PortTestResult any = test_port(0);
  EXPECT_TRUE(any.available);
  EXPECT_EQ(any.error, std::nullopt);
  EXPECT_EQ(any.port, 0);
}

}  // namespace
}  // namespace tessara::services::network
