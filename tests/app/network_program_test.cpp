// The network routes of the real program reached from another machine: the program in one network
// namespace (with a default route, so it finds its LAN address), a peer in a second one.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <unistd.h>

#include "core/json.h"
#include "db/sqlite.h"
#include "support/netns.h"
#include "support/program_fixture.h"
#include "support/test_env.h"

namespace tessara::app {
namespace {

using core::Json;
using tessara::testing::NamespacePair;
using tessara::testing::ProgramReply;

constexpr const char* kHostOnly =
    R"({"detail":"Settings, network, and user management are restricted to the host machine. Enable 'Allow settings changes over local network' on the host to manage them from a LAN device.","error":"This endpoint is only accessible from localhost"})";

TEST(NetworkProgram, APeerOnTheLanPairsThroughTheQrHandshake) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  NamespacePair pair;
  if (!pair.error().empty()) GTEST_SKIP() << "network namespaces unavailable: " << pair.error();

  tessara::testing::TempDir data;
  std::ofstream(data / "settings.json") << R"({"network":{"local_network_enabled":true,"local_port":1}})";
  constexpr std::uint16_t kPort = 8790;  // the namespace is the program's own

  std::optional<NamespacePair::Entered> at_host(std::in_place, pair.host());
  ASSERT_TRUE(at_host->ok());
  tessara::testing::Program program(data.path(), kPort);
  ASSERT_TRUE(program.ready()) << program.output();

  // On the host itself: the payload names the LAN address and the running port.
  const Json qr = Json::parse(tessara::testing::http(kPort, "GET", "/api/network/qr-data").body);
  EXPECT_EQ(qr["local"], std::string("http://") + NamespacePair::kHostAddress + ":8790");
  EXPECT_EQ(Json::parse(tessara::testing::http(kPort, "GET", "/api/network").body)["local_url"],
            std::string("http://") + NamespacePair::kHostAddress + ":1");
  at_host.reset();

  NamespacePair::Entered at_peer(pair.peer());
  ASSERT_TRUE(at_peer.ok());
  auto peer = [&](const std::string& method, const std::string& target, const std::string& body = "",
                  const std::vector<std::string>& headers = {}) {
    return tessara::testing::http_at(NamespacePair::kHostAddress, kPort, method, target, body, headers);
  };

  ProgramReply qr_refused = peer("GET", "/api/network/qr-data");
  EXPECT_EQ(qr_refused.status, 403);
  EXPECT_EQ(qr_refused.body, kHostOnly);

  ProgramReply paired = peer("POST", "/api/network/verify-handshake", Json{{"nonce", qr["nonce"]}}.dump());
  ASSERT_EQ(paired.status, 200) << paired.body;
  const std::string auth = "Authorization: Bearer " + Json::parse(paired.body)["token"].get<std::string>();

  EXPECT_EQ(peer("GET", "/api/network/addresses").status, 401);
  ProgramReply addresses = peer("GET", "/api/network/addresses", "", {auth});
  ASSERT_EQ(addresses.status, 200) << addresses.body;
  EXPECT_EQ(Json::parse(addresses.body)["local_url"], std::string("http://") + NamespacePair::kHostAddress + ":8790");
  EXPECT_EQ(peer("GET", "/api/network", "", {auth}).body, kHostOnly);

  {
    NamespacePair::Entered back(pair.host());
    ASSERT_EQ(tessara::testing::http(kPort, "POST", "/api/network", R"({"allow_settings_local_network":true})").status,
              200);
  }
  ProgramReply settings = peer("GET", "/api/network", "", {auth});
  ASSERT_EQ(settings.status, 200) << settings.body;
  EXPECT_EQ(Json::parse(settings.body)["settings"]["allow_settings_local_network"], true);

  // Revoked: the same token opens nothing any more.
  auto db = db::Connection::open(data / "library.db");
  db.exec("UPDATE paired_devices SET revoked_at = datetime('now')");
  EXPECT_EQ(peer("GET", "/api/network/addresses", "", {auth}).status, 401);
  EXPECT_EQ(peer("GET", "/api/network", "", {auth}).status, 403);
}

}  // namespace
}  // namespace tessara::app
