// The add-on settings routes of the real program reached from a LAN peer: the program in one
// network namespace, the peer in a second one.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/json.h"
#include "support/netns.h"
#include "support/program_fixture.h"
#include "support/test_env.h"

namespace tessara::app {
namespace {

using core::Json;
using tessara::testing::NamespacePair;
using tessara::testing::ProgramReply;

// The order of steps matters: the program starts in the host namespace, the peer pairs with it,
// and only then can the test compare calls with and without the token. It runs through three
// levels of access: open reads, writes with a credential, and sections the host must first open.
TEST(AddonSettingsProgram, LanPeersReadExemptSectionsAndNeedCredentialsForTheRest) {
  if (::geteuid() != 0) TESSARA_NAMESPACE_UNAVAILABLE() << "needs root to make network namespaces";
  NamespacePair pair;
  if (!pair.error().empty()) TESSARA_NAMESPACE_UNAVAILABLE() << "network namespaces unavailable: " << pair.error();

  tessara::testing::TempDir data;
  std::ofstream(data / "settings.json") << R"({"network":{"local_network_enabled":true}})";
  constexpr std::uint16_t kPort = 8790;  // the namespace is the program's own

  // Held in an optional so that reset() can leave the host namespace partway through the test. The
  // program is started while this is held, so its port 8790 is opened in that namespace.
  std::optional<NamespacePair::Entered> at_host(std::in_place, pair.host());
  ASSERT_TRUE(at_host->ok());
  tessara::testing::Program program(data.path(), kPort);
  ASSERT_TRUE(program.ready()) << program.output();
  // Read while still on the host, because the nonce in this reply is what the peer exchanges for
  // its token below.
  const Json qr = Json::parse(tessara::testing::http(kPort, "GET", "/api/network/qr-data").body);
  at_host.reset();

  NamespacePair::Entered at_peer(pair.peer());
  ASSERT_TRUE(at_peer.ok());
  // Headers default to none, so a call that leaves them out is a request without a credential.
  auto peer = [&](const std::string& method, const std::string& target, const std::string& body = "",
                  const std::vector<std::string>& headers = {}) {
    return tessara::testing::http_at(NamespacePair::kHostAddress, kPort, method, target, body, headers);
  };
  ProgramReply paired = peer("POST", "/api/network/verify-handshake", Json{{"nonce", qr["nonce"]}}.dump());
  ASSERT_EQ(paired.status, 200) << paired.body;
  const std::string auth = "Authorization: Bearer " + Json::parse(paired.body)["token"].get<std::string>();

  // Exempt sections: open reads, writes with a credential only.
  for (const char* path : {"/api/settings/svp", "/api/settings/whisper"}) {
    ProgramReply read = peer("GET", path);
    EXPECT_EQ(read.status, 200) << path << read.body;
    EXPECT_TRUE(Json::parse(read.body).contains("status")) << path;
    EXPECT_EQ(peer("POST", path, "{}").status, 401) << path;
    ProgramReply written = peer("POST", path, R"({"enabled":true})", {auth});
    EXPECT_EQ(written.status, 200) << path << written.body;
    EXPECT_EQ(Json::parse(written.body)["enabled"], true) << path;
  }
  EXPECT_EQ(peer("POST", "/api/settings/whisper/install").status, 401);

  // Host-only sections, even with a credential, until the host opens settings to the LAN.
  const char* host_only[] = {"/api/settings/auto-tagger", "/api/settings/age-detection/status"};
  // The valid token is sent here, so 403 means the section itself is closed, unlike the 401 above
  // for a missing credential.
  for (const char* path : host_only) EXPECT_EQ(peer("GET", path, "", {auth}).status, 403) << path;
  {
    // Lives only for this block, so that the requests after it come from the peer again.
    NamespacePair::Entered back(pair.host());
    ASSERT_EQ(tessara::testing::http(kPort, "POST", "/api/network", R"({"allow_settings_local_network":true})").status,
              200);
    // From the host itself: no credential needed.
    ProgramReply tagger = tessara::testing::http(kPort, "POST", "/api/settings/auto-tagger", R"({"model":"swinv2-v3"})");
    EXPECT_EQ(tagger.status, 200) << tagger.body;
  }
  for (const char* path : host_only) {
    // Opening the sections to the LAN does not lift the need for a credential. The exact refusal
    // status is left open here.
    EXPECT_NE(peer("GET", path).status, 200) << path;
    ProgramReply r = peer("GET", path, "", {auth});
    EXPECT_EQ(r.status, 200) << path << r.body;
  }
  // The model the host stored above comes back to the peer, so both work on the same setting.
  EXPECT_EQ(Json::parse(peer("GET", "/api/settings/auto-tagger", "", {auth}).body)["model"], "swinv2-v3");
}

}  // namespace
}  // namespace tessara::app
