/*
 * Lists the network interfaces inside a throwaway network namespace, where the addresses are known
 * exactly. The test adds addresses to one end of the pair, enters that namespace and compares the
 * whole list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "platform/network_interfaces.h"
#include "support/netns.h"

namespace tessara::platform {
namespace {

// Keeps only names and address texts, in the order given, so the comparison also fixes the order.
std::vector<std::pair<std::string, std::vector<std::string>>> flatten(const std::vector<NetworkInterface>& list) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& i : list) {
    std::vector<std::string> addresses;
    for (const auto& a : i.addresses) addresses.push_back(a.to_string());
    out.emplace_back(i.name, addresses);
  }
  return out;
}

TEST(NetworkInterfaces, ListsTheNamespacesAddressesWithoutLinkLocalOnes) {
  if (::geteuid() != 0) TESSARA_NAMESPACE_UNAVAILABLE() << "needs root to make network namespaces";
  tessara::testing::NamespacePair pair;
  if (!pair.error().empty()) TESSARA_NAMESPACE_UNAVAILABLE() << "network namespaces unavailable: " << pair.error();
  ASSERT_TRUE(pair.run({"ip", "-n", pair.host(), "addr", "add", "169.254.3.3/16", "dev", "veth-host-t"}));
  ASSERT_TRUE(pair.run({"ip", "-n", pair.host(), "addr", "add", "10.77.1.5/24", "dev", "veth-host-t"}));
  // This address is not link-local, yet the expected list has no IPv6 at all: fd00::5 is missing
  // there just like 169.254.3.3.
  ASSERT_TRUE(pair.run({"ip", "-n", pair.host(), "addr", "add", "fd00::5/64", "dev", "veth-host-t"}));

  // Must stay in scope while the interfaces are listed, because the listing sees the namespace the
  // thread is in.
  tessara::testing::NamespacePair::Entered inside(pair.host());
  ASSERT_TRUE(inside.ok());
  using Row = std::pair<std::string, std::vector<std::string>>;
  EXPECT_EQ(flatten(list_network_interfaces()),
            (std::vector<Row>{{"lo", {"127.0.0.1"}}, {"veth-host-t", {"10.77.0.1", "10.77.1.5"}}}));
}

}  // namespace
}  // namespace tessara::platform
