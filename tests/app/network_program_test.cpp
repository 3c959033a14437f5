// The network routes of the real program reached from another machine: the program in one network
// namespace (with a default route, so it finds its LAN address), a peer in a second one.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// Starts the built program as a separate process, speaks HTTP to it and checks statuses, bodies
// and the settings.json it keeps. In the first test the calling thread reads the pairing nonce in
// the host's namespace, then moves to the peer's and trades it for a bearer token, whose reach is
// probed as the host opens the settings and as the device is revoked. The second test stays on one
// machine and rereads the settings file after accepted, refused and concurrent updates.
constexpr const char* kNetworkProgramHostOnly =
    R"({"detail":"Settings, network, and user management are restricted to the host machine. Enable 'Allow settings changes over local network' on the host to manage them from a LAN device.","error":"This endpoint is only accessible from localhost"})";

TEST(NetworkProgram, APeerOnTheLanPairsThroughTheQrHandshake) {
  if (::geteuid() != 0) TESSARA_NAMESPACE_UNAVAILABLE() << "needs root to make network namespaces";
  NamespacePair pair;
  if (!pair.error().empty()) TESSARA_NAMESPACE_UNAVAILABLE() << "network namespaces unavailable: " << pair.error();

  tessara::testing::TempDir data;
  // The stored port 1 differs from the running 8790, so the checks below can tell which one a
  // route reports: qr-data and addresses give :8790, /api/network gives :1.
  std::ofstream(data / "settings.json") << R"({"network":{"local_network_enabled":true,"local_port":1}})";
  constexpr std::uint16_t kPort = 8790;  // the namespace is the program's own

  // A child process starts in the namespace of the thread that creates it, so this comes before
  // Program. The optional lets reset() leave the namespace while the program keeps running.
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
  EXPECT_EQ(qr_refused.body, kNetworkProgramHostOnly);

  // The nonce came from the host's own qr-data reply, which the peer was just refused. No
  // Authorization header goes with it, so the nonce alone earns the token.
  ProgramReply paired = peer("POST", "/api/network/verify-handshake", Json{{"nonce", qr["nonce"]}}.dump());
  ASSERT_EQ(paired.status, 200) << paired.body;
  const std::string auth = "Authorization: Bearer " + Json::parse(paired.body)["token"].get<std::string>();

  EXPECT_EQ(peer("GET", "/api/network/addresses").status, 401);
  ProgramReply addresses = peer("GET", "/api/network/addresses", "", {auth});
  ASSERT_EQ(addresses.status, 200) << addresses.body;
  EXPECT_EQ(Json::parse(addresses.body)["local_url"], std::string("http://") + NamespacePair::kHostAddress + ":8790");
  EXPECT_EQ(peer("GET", "/api/network", "", {auth}).body, kNetworkProgramHostOnly);

  {
    // The peer is still refused this route, so the thread steps into the host's namespace for one
    // request. Leaving the block puts it back at the peer for the next call.
    NamespacePair::Entered back(pair.host());
    ASSERT_EQ(tessara::testing::http(kPort, "POST", "/api/network", R"({"allow_settings_local_network":true})").status,
              200);
  }
  ProgramReply settings = peer("GET", "/api/network", "", {auth});
  ASSERT_EQ(settings.status, 200) << settings.body;
  EXPECT_EQ(Json::parse(settings.body)["settings"]["allow_settings_local_network"], true);

  // Revoked: the same token opens nothing any more.
  auto db = db::Connection::open(data / "library.db");
  // Written straight into the running program's database, so the refusals below need the program
  // to see a change it did not make. /api/network answers 403 though its setting is still on.
  db.exec("UPDATE paired_devices SET revoked_at = datetime('now')");
  EXPECT_EQ(peer("GET", "/api/network/addresses", "", {auth}).status, 401);
  EXPECT_EQ(peer("GET", "/api/network", "", {auth}).status, 403);
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(NetworkProgram, SettingsUpdatesOnTheDataFolder) {
  tessara::testing::TempDir data;
  const std::uint16_t port = tessara::testing::free_port();
  tessara::testing::Program program(data.path(), port);
  ASSERT_TRUE(program.ready()) << program.output();
  const auto settings = data / "settings.json";
  auto post = [&](const std::string& body) { return tessara::testing::http(port, "POST", "/api/network", body); };

  // A foreign key of the section stays in its sorted place through every update; other sections stay.
  Json stored = Json::parse(read_text(settings));
  stored["network"] = Json{{"foo", 1}, {"local_port", 9000}};
  std::ofstream(settings) << stored.dump();
  ASSERT_EQ(post(R"({"local_port":0})").status, 200);
  Json after = Json::parse(read_text(settings));
  EXPECT_EQ(after["network"]["foo"], 1);
  EXPECT_EQ(after["network"]["local_port"], 0);
  // One foreign key plus the seven known ones: the section held two keys before the update, and
  // the program filled in the rest.
  EXPECT_EQ(after["network"].size(), 8u);
  EXPECT_EQ(after["library_uuid"], stored["library_uuid"]);
  const std::string text = read_text(settings);
  // Order is checked on the raw text, because a parsed object would show its own key order rather
  // than the file's.
  EXPECT_LT(text.find("\"auth_required_level\""), text.find("\"foo\""));
  EXPECT_LT(text.find("\"foo\""), text.find("\"local_network_enabled\""));

  const std::string before = read_text(settings);
  // 65536 is one past the largest 16-bit port, while 0 was accepted above. Level names must match
  // exactly, so a capital letter or a leading space is refused.
  for (const char* body : {R"({"local_port":65536})", R"({"auth_required_level":"Public"})",
                           R"({"auth_required_level":" public"})"}) {
    const auto r = post(body);
    EXPECT_TRUE(r.status == 400 || r.status == 422) << body << " " << r.body;
  }
  EXPECT_EQ(post(R"({"auth_required_level":"Public"})").body,
            R"({"detail":"Invalid auth_required_level: Public. Must be one of: none, public, local_network, always"})");
  EXPECT_EQ(read_text(settings), before);

  // Twenty updates at once, each of one key: none is lost.
  const std::vector<std::string> bodies = {
      R"({"local_network_enabled":true})", R"({"public_network_enabled":true})", R"({"local_port":1111})",
      R"({"public_port":2222})",           R"({"auth_required_level":"always"})", R"({"upnp_enabled":true})",
      R"({"allow_settings_local_network":true})"};
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Twenty jobs over seven bodies: i % 7 sends the first six three times and the last twice.
  // Repeats carry the same value, so the end state does not depend on which thread finishes last.
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] { ok += post(bodies[i % bodies.size()]).status == 200; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
  // An update that wrote back a stale copy of the section would undo another's key, such as
  // local_port falling from 1111 back to 0.
  EXPECT_EQ(Json::parse(read_text(settings))["network"].dump(),
            R"({"allow_settings_local_network":true,"auth_required_level":"always","foo":1,"local_network_enabled":true,)"
            R"("local_port":1111,"public_network_enabled":true,"public_port":2222,"upnp_enabled":true})");

  // A file whose top level is not an object: reads give the defaults, the update refuses.
  std::ofstream(settings) << "[1,2]";
  EXPECT_EQ(Json::parse(tessara::testing::http(port, "GET", "/api/network").body)["settings"]["local_port"], 8790);
  // Even an update with no keys is refused, so the cause is the file, which is left as it was
  // rather than overwritten.
  const auto refused = post("{}");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"detail":"Settings file is not a JSON object"})");
  EXPECT_EQ(read_text(settings), "[1,2]");
}

}  // namespace
}  // namespace tessara::app
