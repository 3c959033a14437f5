// Desktop pairing as another machine on the LAN sees it: the real program with local-network access
// in a network namespace of the test's own, the peer in a second one behind a veth pair. The session
// and device routes stay the host's, the callbacks and the exchange answer the peer, and a paired
// desktop's credential works from the peer until the host revokes it.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/json.h"
#include "support/netns.h"
#include "support/pairing_keys.h"
#include "support/program_fixture.h"
#include "support/test_env.h"

namespace tessara::app {
namespace {

using core::Json;
using tessara::testing::DesktopKeys;
using tessara::testing::NamespacePair;
using tessara::testing::ProgramReply;

constexpr std::uint16_t kPairingLanProgramPort = 8790;  // the namespace is the program's own
constexpr const char* kSessions = "/api/device-pairing/desktop-sessions";
constexpr const char* kPairingLanProgramHostOnly = "This endpoint is only accessible from localhost";

std::string pairing_lan_program_bearer(const std::string& token) { return "Authorization: Bearer " + token; }

Json pairing_lan_program_json_of(const ProgramReply& r) { return Json::parse(r.body, nullptr, false); }

// From the host itself (the calling thread is in the program's namespace).
ProgramReply pairing_lan_program_local(const std::string& method, const std::string& target, const Json& body = nullptr,
                   const std::vector<std::string>& headers = {}) {
  return tessara::testing::http_at("127.0.0.1", kPairingLanProgramPort, method, target, body.is_null() ? "" : body.dump(), headers);
}

// From the peer (the calling thread is in the peer's namespace).
ProgramReply pairing_lan_program_peer(const std::string& method, const std::string& target, const Json& body = nullptr,
                  const std::vector<std::string>& headers = {}) {
  return tessara::testing::http_at(NamespacePair::kHostAddress, kPairingLanProgramPort, method, target,
                                   body.is_null() ? "" : body.dump(), headers);
}

std::string login(const std::string& user, const std::string& password, bool can_write) {
  EXPECT_EQ(pairing_lan_program_local("POST", "/api/users", {{"username", user}, {"password", password}, {"can_write", can_write}}).status,
            200);
  const ProgramReply r = pairing_lan_program_local("POST", "/api/users/login", {{"username", user}, {"password", password}});
  EXPECT_EQ(r.status, 200) << r.body;
  return pairing_lan_program_json_of(r).value("token", "");
}

Json session_body(const DesktopKeys& keys) {
  return {{"displayName", "Studio Desktop"},
          {"signingPublicKeySpki", keys.signing_spki()},
          {"encryptionPublicKeySpki", keys.encryption_spki()},
          {"publicKeyFingerprint", keys.fingerprint()}};
}

Json grant_body(const DesktopKeys& keys, const std::string& session_id) {
  return {{"desktopSessionId", session_id},
          {"displayName", "Studio Desktop"},
          {"signingPublicKeySpki", keys.signing_spki()},
          {"encryptionPublicKeySpki", keys.encryption_spki()},
          {"publicKeyFingerprint", keys.fingerprint()},
          {"requestedScope", "local_network_write"}};
}

TEST(PairingLanProgram, HostRoutesRefuseThePeerWhileCallbacksAndThePairedCredentialServeIt) {
  if (::geteuid() != 0) TESSARA_NAMESPACE_UNAVAILABLE() << "needs root to make network namespaces";
  NamespacePair pair;
  if (!pair.error().empty()) TESSARA_NAMESPACE_UNAVAILABLE() << "network namespaces unavailable: " << pair.error();
  tessara::testing::TempDir data;
  std::ofstream(data / "settings.json") << R"({"network":{"local_network_enabled":true}})";

  std::optional<NamespacePair::Entered> at_host(std::in_place, pair.host());
  ASSERT_TRUE(at_host->ok());
  tessara::testing::Program program(data.path(), kPairingLanProgramPort);
  ASSERT_TRUE(program.ready()) << program.output();
  const std::string writer = login("owner", "Pairing1Owner", true);
  const std::string reader = login("viewer", "Pairing1Viewer", false);
  ASSERT_FALSE(writer.empty());
  ASSERT_FALSE(reader.empty());

  // A session opened on the host: with local-network access its callbacks name the LAN address.
  const DesktopKeys keys;
  const ProgramReply created = pairing_lan_program_local("POST", kSessions, session_body(keys));
  ASSERT_EQ(created.status, 200) << created.body;
  const Json session = pairing_lan_program_json_of(created);
  const std::string id = session["sessionId"];
  const std::string secret = session["sessionSecret"];
  const std::string lan_callback = std::string("http://") + NamespacePair::kHostAddress + ":" + std::to_string(kPairingLanProgramPort);
  EXPECT_NE(std::find(session["callbackUrls"].begin(), session["callbackUrls"].end(), lan_callback),
            session["callbackUrls"].end())
      << created.body;
  at_host.reset();

  std::optional<NamespacePair::Entered> at_peer(std::in_place, pair.peer());
  ASSERT_TRUE(at_peer->ok());
  // The desktop's own session and device routes stay the host's, whatever credential comes.
  const std::vector<std::pair<std::string, std::string>> host_routes = {
      {"POST", kSessions},
      {"GET", std::string(kSessions) + "/" + id},
      {"DELETE", std::string(kSessions) + "/" + id},
      {"GET", "/api/device-pairing/devices"},
  };
  for (const auto& [method, target] : host_routes) {
    const ProgramReply r = pairing_lan_program_peer(method, target, method == "POST" ? session_body(keys) : Json(nullptr),
                                {pairing_lan_program_bearer(writer), "X-Tessara-Pairing-Secret: " + secret});
    EXPECT_EQ(r.status, 403) << method << " " << target << ": " << r.body;
    EXPECT_EQ(pairing_lan_program_json_of(r).value("error", ""), kPairingLanProgramHostOnly) << method << " " << target << ": " << r.body;
  }

  // The phone's callbacks reach their handlers without any credential.
  const ProgramReply verified = pairing_lan_program_peer("POST", std::string(kSessions) + "/" + id + "/verify",
                                     {{"sessionSecret", secret},
                                      {"publicKeyFingerprint", keys.fingerprint()},
                                      {"callbackChallenge", "challenge-from-the-phone"}});
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(pairing_lan_program_json_of(verified)["callbackChallenge"], "challenge-from-the-phone");
  const ProgramReply wrong = pairing_lan_program_peer("POST", std::string(kSessions) + "/" + id + "/verify",
                                  {{"sessionSecret", "not-the-secret"},
                                   {"publicKeyFingerprint", keys.fingerprint()},
                                   {"callbackChallenge", "challenge-from-the-phone"}});
  EXPECT_EQ(wrong.status, 404) << wrong.body;  // the handler's own answer, not the layer's
  const ProgramReply delivered = pairing_lan_program_peer("POST", std::string(kSessions) + "/" + id + "/deliver",
                                      {{"sessionSecret", secret}, {"serverId", "phone-server"},
                                       {"encryptedPayload", R"({"version":1})"}});
  EXPECT_EQ(delivered.status, 200) << delivered.body;

  // Grants: a read-only credential meets the layer's write refusal; a write one gets its grant.
  const ProgramReply read_only = pairing_lan_program_peer("POST", "/api/device-pairing/grants", grant_body(keys, id), {pairing_lan_program_bearer(reader)});
  EXPECT_EQ(read_only.status, 403) << read_only.body;
  EXPECT_EQ(pairing_lan_program_json_of(read_only).value("error", ""), "Write access required") << read_only.body;
  const ProgramReply granted = pairing_lan_program_peer("POST", "/api/device-pairing/grants", grant_body(keys, id), {pairing_lan_program_bearer(writer)});
  ASSERT_EQ(granted.status, 200) << granted.body;
  const Json grant = pairing_lan_program_json_of(granted);
  const ProgramReply exchanged = pairing_lan_program_peer("POST", "/api/device-pairing/exchange",
                                      {{"grantId", grant["grantId"]},
                                       {"grantSecret", grant["grantSecret"]},
                                       {"signature", keys.sign_raw(grant["challenge"].get<std::string>())}});
  ASSERT_EQ(exchanged.status, 200) << exchanged.body;
  const std::string device_token = pairing_lan_program_json_of(exchanged)["token"];
  const std::string device_id = pairing_lan_program_json_of(exchanged)["deviceId"];

  // The desktop's credential opens the library to the peer, until the host revokes the device.
  EXPECT_EQ(pairing_lan_program_peer("GET", "/api/images").status, 401);
  EXPECT_EQ(pairing_lan_program_peer("GET", "/api/images", nullptr, {pairing_lan_program_bearer(device_token)}).status, 200);
  {
    NamespacePair::Entered back_home(pair.host());
    ASSERT_TRUE(back_home.ok());
    const ProgramReply revoked = pairing_lan_program_local("DELETE", "/api/device-pairing/devices/" + device_id);
    ASSERT_EQ(revoked.status, 200) << revoked.body;
  }
  const ProgramReply after = pairing_lan_program_peer("GET", "/api/images", nullptr, {pairing_lan_program_bearer(device_token)});
  EXPECT_EQ(after.status, 401) << after.body;
}

}  // namespace
}  // namespace tessara::app
