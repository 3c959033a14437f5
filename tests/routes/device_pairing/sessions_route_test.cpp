/*
 * Exercises the life of a pairing session over HTTP: create, poll, verify, deliver and delete,
 * together with its limits and refusals. Tests take the id and secret from the create answer and
 * pass them on, in the secret header for GET and DELETE and in the JSON body for verify and
 * deliver. Expiry and rate limits are reached by moving the server's clock. Several expectations
 * compare whole response bodies as text, so key order and spacing count as part of the contract.
 */
#include "routes/device_pairing/sessions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/base64.h"
#include "routes/device_pairing/pairing_server.h"
#include "server/jwt.h"
#include "services/accounts/rate_limiter.h"

namespace tessara::routes::device_pairing {
namespace {

using testing::PairingServer;
using testing::Reply;
using tessara::testing::DesktopKeys;

constexpr const char* kMissing = "Pairing session expired or does not exist";
const std::string kSessions = "/api/device-pairing/desktop-sessions/";

// Lists the top-level keys in the order the server wrote them, each followed by a comma:
// {"b":1,"a":2} gives "b,a,". The ordered parser matters, since a sorting one would hide the real
// order.
std::string session_keys_in_order(const std::string& body) {
  const auto parsed = core::OrderedJson::parse(body);
  std::string keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys += it.key() + ",";
  return keys;
}

// gtest builds a new fixture for each test, so sessions, limiter counts and the clock start
// afresh; the exact counts below rely on that.
class PairingSessionRoutes : public ::testing::Test {
 protected:
  Reply verify(const std::string& id, const std::string& secret, const std::string& fingerprint,
               const std::string& challenge) {
    return srv_.post(kSessions + id + "/verify",
                     {{"sessionSecret", secret}, {"publicKeyFingerprint", fingerprint}, {"callbackChallenge", challenge}});
  }
  // The payload is treated as opaque text: the default happens to be JSON, but tests also send
  // plain words and long runs of one letter.
  Reply deliver(const std::string& id, const std::string& secret, const std::string& server_id,
                const std::string& payload = "{\"version\":1}") {
    return srv_.post(kSessions + id + "/deliver",
                     {{"sessionSecret", secret}, {"serverId", server_id}, {"encryptedPayload", payload}});
  }

  PairingServer srv_;
  DesktopKeys keys_;
};

TEST_F(PairingSessionRoutes, CreateAnswersTheQrPayloadAndPollsShowDeliveriesInArrivalOrder) {
  // The name is sent with blanks and a tab around it and must come back trimmed.
  Reply created = srv_.post("/api/device-pairing/desktop-sessions", PairingServer::create_body(keys_, " \tOffice PC  "));
  ASSERT_EQ(created.status, 200u) << created.body;
  EXPECT_EQ(session_keys_in_order(created.body),
            "callbackPublicKeySpki,callbackUrls,displayName,encryptionPublicKeySpki,expiresAt,publicKeyFingerprint,"
            "requestedScope,sessionId,sessionSecret,signingPublicKeySpki,type,version,");
  const core::Json qr = created.json();
  EXPECT_EQ(qr["displayName"], "Office PC");
  EXPECT_EQ(qr["signingPublicKeySpki"], keys_.signing_spki());
  EXPECT_EQ(qr["encryptionPublicKeySpki"], keys_.encryption_spki());
  EXPECT_EQ(qr["publicKeyFingerprint"], keys_.fingerprint());
  EXPECT_EQ(qr["callbackUrls"], core::Json::array({"http://127.0.0.1:" + std::to_string(srv_.srv().port())}));
  EXPECT_EQ(qr["expiresAt"], srv_.unix_now() + 120);
  EXPECT_EQ(qr["requestedScope"], "local_network_write");
  EXPECT_EQ(qr["type"], "tessara-desktop-pairing");
  EXPECT_EQ(qr["version"], 1);
  EXPECT_EQ(qr["callbackPublicKeySpki"].get<std::string>().size(), 124u);
  EXPECT_EQ(qr["sessionSecret"].get<std::string>().size(), 43u);
  const std::string id = qr["sessionId"];
  const std::string secret = qr["sessionSecret"];
  EXPECT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 layout of a UUID, index 14 is the first digit of the third group (8+1+4+1),
  // which holds the version.
  EXPECT_EQ(id[14], '4');

  Reply waiting = srv_.with_secret("GET", id, secret);
  ASSERT_EQ(waiting.status, 200u) << waiting.body;
  EXPECT_EQ(waiting.body, "{\"deliveries\":[],\"displayName\":\"Office PC\",\"expiresAt\":" +
                              std::to_string(srv_.unix_now() + 120) + ",\"publicKeyFingerprint\":\"" +
                              keys_.fingerprint() + "\",\"status\":\"waiting\"}");

  EXPECT_EQ(deliver(id, secret, "host-b", "sealed-b").body, "{\"success\":true}");
  EXPECT_EQ(deliver(id, secret, "host-a", "sealed-a").status, 200u);
  // A repeat from a server that has already delivered reports success but changes nothing: the
  // poll below still shows "sealed-b", in its first place.
  EXPECT_EQ(deliver(id, secret, "host-b", "sealed-b-again").body, "{\"success\":true}");
  const core::Json polled = srv_.with_secret("GET", id, secret).json();
  EXPECT_EQ(polled["status"], "authorized");
  EXPECT_EQ(polled["deliveries"], core::Json::parse(R"([{"encryptedPayload":"sealed-b","serverId":"host-b"},
                                                        {"encryptedPayload":"sealed-a","serverId":"host-a"}])"));

  // A wrong secret must leave the session alone, which the successful delete on the next line
  // confirms.
  EXPECT_EQ(srv_.with_secret("DELETE", id, "wrong").status, 404u);
  EXPECT_EQ(srv_.with_secret("DELETE", id, secret).body, "{\"success\":true}");
  EXPECT_EQ(srv_.with_secret("GET", id, secret).status, 404u);
  EXPECT_EQ(srv_.with_secret("DELETE", id, secret).status, 404u);
}

TEST_F(PairingSessionRoutes, CallbacksListTheLanAddressFirstOnlyWhenLocalNetworkAccessIsOn) {
  const std::string loopback = "http://127.0.0.1:" + std::to_string(srv_.srv().port());
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the create call. Nothing is restarted between the two writes, so the setting has to take
  // effect on a running server.
  std::ofstream(srv_.srv().primary().root / "settings.json") << R"({"network":{"local_network_enabled":true}})";
  EXPECT_EQ(srv_.create(keys_)["callbackUrls"],
            core::Json::array({std::string("http://") + testing::kLanIp + ":" + std::to_string(srv_.srv().port()),
                               loopback}));
  std::ofstream(srv_.srv().primary().root / "settings.json") << R"({"network":{"local_network_enabled":false}})";
  EXPECT_EQ(srv_.create(keys_)["callbackUrls"], core::Json::array({loopback}));
}

TEST_F(PairingSessionRoutes, CreateRefusesBadNamesAndKeysAndCountsItsBucket) {
  Reply blank = srv_.post("/api/device-pairing/desktop-sessions", PairingServer::create_body(keys_, "   "));
  EXPECT_EQ(blank.status, 400u);
  EXPECT_EQ(blank.detail(), "Device name must be between 1 and 80 characters");
  core::Json bad_fp = PairingServer::create_body(keys_, "Desk");
  // Only the fingerprint is changed; the name and both keys stay acceptable, so the refusal comes
  // from the comparison between them.
  bad_fp["publicKeyFingerprint"] = std::string(43, 'A');
  EXPECT_EQ(srv_.post("/api/device-pairing/desktop-sessions", bad_fp).detail(),
            "Desktop key fingerprint does not match its public keys");
  // Two attempts counted above; 58 more fill the minute.
  for (int i = 0; i < 58; ++i) srv_.create(keys_);
  // This is attempt 61. The two refused requests used up places as well, so 2 + 58 = 60 had
  // already filled the bucket.
  Reply limited = srv_.post("/api/device-pairing/desktop-sessions", PairingServer::create_body(keys_, "Desk"));
  EXPECT_EQ(limited.status, 429u);
  EXPECT_TRUE(limited.detail().starts_with("Rate limit exceeded. Try again in ")) << limited.body;
  // All the attempts were made at second 0, so 61 seconds later they lie outside the one-minute
  // window.
  srv_.advance(61);
  EXPECT_EQ(srv_.post("/api/device-pairing/desktop-sessions", PairingServer::create_body(keys_, "Desk")).status, 200u);
}

TEST_F(PairingSessionRoutes, WrongMissingAndUnknownSecretsGetTheSameAnswer) {
  const core::Json qr = srv_.create(keys_);
  const std::string id = qr["sessionId"], secret = qr["sessionSecret"];
  const std::string long_id(129, 'a');
  const std::string challenge(16, 'c');
  const auto& limiter = *srv_.srv().state().rate_limiter;

  std::vector<Reply> refused;
  refused.push_back(srv_.with_secret("GET", id, secret + "x"));
  refused.push_back(srv_.with_secret("GET", id, ""));
  // Non-ASCII bytes in the header must end in the ordinary refusal, not in a different error.
  refused.push_back(srv_.with_secret("GET", id, "caf\xC3\xA9"));
  refused.push_back(srv_.with_secret("GET", "00000000-0000-4000-8000-000000000000", secret));
  refused.push_back(verify(id, "wrong", keys_.fingerprint(), challenge));
  // From here the secret is right and another field is wrong: first the fingerprint, then a
  // challenge of 15 bytes, one below the minimum of 16.
  refused.push_back(verify(id, secret, keys_.fingerprint() + "x", challenge));
  refused.push_back(verify(id, secret, keys_.fingerprint(), std::string(15, 'c')));
  refused.push_back(deliver(id, "wrong", "host"));
  // Taken after the calls above have created their buckets, so any growth from here on comes from
  // the over-long id.
  const std::size_t keys_before = limiter.key_count();
  refused.push_back(srv_.with_secret("GET", long_id, secret));
  refused.push_back(verify(long_id, secret, keys_.fingerprint(), challenge));
  // Over-long ids are refused before any bucket counts them.
  EXPECT_EQ(limiter.key_count(), keys_before);
  // Status and body must both match, otherwise a caller could tell a wrong secret from an unknown
  // session.
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(refused[i].status, 404u) << i;
    EXPECT_EQ(refused[i].body, refused[0].body) << i;
  }
  EXPECT_EQ(refused[0].detail(), kMissing);

  // Deliver differs from GET and verify here: the same over-long id gets a 400 about size, and the
  // attempt is counted before it is refused.
  Reply too_large = deliver(long_id, secret, "host");
  EXPECT_EQ(too_large.status, 400u);
  EXPECT_EQ(too_large.detail(), "Pairing delivery is too large");
  EXPECT_EQ(limiter.key_count(), keys_before + 1);  // its deliver bucket
  // The payload limit is inclusive: 16384 bytes pass and 16385 do not.
  EXPECT_EQ(deliver(id, secret, "host", std::string(16385, 'p')).detail(), "Pairing delivery is too large");
  EXPECT_EQ(deliver(id, secret, "host", std::string(16384, 'p')).status, 200u);
}

TEST_F(PairingSessionRoutes, VerifySignsTheProofTextDeterministically) {
  const core::Json qr = srv_.create(keys_);
  const std::string id = qr["sessionId"], secret = qr["sessionSecret"];
  const std::string challenge = "0123456789abcdef";  // 16 bytes, the least accepted
  Reply first = verify(id, secret, keys_.fingerprint(), challenge);
  ASSERT_EQ(first.status, 200u) << first.body;
  const core::Json answer = first.json();
  EXPECT_EQ(answer["sessionId"], id);
  EXPECT_EQ(answer["callbackChallenge"], challenge);
  EXPECT_EQ(answer["publicKeyFingerprint"], keys_.fingerprint());
  EXPECT_EQ(answer["expiresAt"], qr["expiresAt"]);
  const std::string signature_text = answer["callbackSignature"];
  // 64 bytes are 512 bits, which take 86 characters of 6 bits without padding.
  EXPECT_EQ(signature_text.size(), 86u);
  // Signing the same text twice must give the same signature, which a scheme with a random nonce
  // per signature would not do. It also shows that verify does not use the session up.
  EXPECT_EQ(verify(id, secret, keys_.fingerprint(), challenge).json()["callbackSignature"], signature_text);
  EXPECT_NE(verify(id, secret, keys_.fingerprint(), challenge + "x").json()["callbackSignature"], signature_text);

  std::string proof = "tessara-callback-v1";
  // Rebuilds the signed text: the label, id, fingerprint, challenge and decimal expiry (1800000120
  // here), with one zero byte between neighbours. The zeros are added as characters, because a
  // "\0" literal would be read as an empty C string and add nothing.
  proof += '\0' + id + '\0' + keys_.fingerprint() + '\0' + challenge + '\0' +
           std::to_string(qr["expiresAt"].get<std::int64_t>());
  const auto signature = core::base64_decode_unpadded(signature_text, core::Base64Alphabet::Url);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(tessara::testing::openssl_verifies(qr["callbackPublicKeySpki"].get<std::string>(), proof, *signature));
  // One extra character must break the signature, which shows that the checking helper does not
  // simply accept everything.
  EXPECT_FALSE(tessara::testing::openssl_verifies(qr["callbackPublicKeySpki"].get<std::string>(), proof + "0",
                                                  *signature));
}

TEST_F(PairingSessionRoutes, ThirtyTwoServersFillASession) {
  const core::Json qr = srv_.create(keys_);
  const std::string id = qr["sessionId"], secret = qr["sessionSecret"];
  for (int i = 0; i < 32; ++i) ASSERT_EQ(deliver(id, secret, "host-" + std::to_string(i)).status, 200u) << i;
  // host-0 has already delivered and host-32 is new, yet both are refused. Once the session is
  // full, the limit applies even to a repeat that would succeed in a session with room left.
  for (const char* server : {"host-0", "host-32"}) {
    Reply full = deliver(id, secret, server);
    EXPECT_EQ(full.status, 400u) << server;
    EXPECT_EQ(full.detail(), "Pairing session has reached its server limit");
  }
  EXPECT_EQ(srv_.with_secret("GET", id, secret).json()["deliveries"].size(), 32u);
}

TEST_F(PairingSessionRoutes, ASessionIsGoneOnceMoreThan120SecondsHavePassed) {
  const core::Json qr = srv_.create(keys_);
  const std::string id = qr["sessionId"], secret = qr["sessionSecret"];
  // At exactly 120 seconds the clock equals expiresAt and the session still answers; one second
  // more ends it.
  srv_.advance(120);
  EXPECT_EQ(srv_.with_secret("GET", id, secret).status, 200u);
  srv_.advance(1);
  Reply gone = srv_.with_secret("GET", id, secret);
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.detail(), kMissing);
  // The expired entry has to leave the table, not merely be hidden from the answer.
  EXPECT_TRUE(srv_.srv().state().pairing_sessions->empty());
}

TEST_F(PairingSessionRoutes, OtherMachinesReachOnlyVerifyAndDeliver) {
  // Created while the caller is still this machine, because the create route refuses other
  // addresses further down.
  const core::Json qr = srv_.create(keys_);
  const std::string id = qr["sessionId"], secret = qr["sessionSecret"];
  // Gives the token a real user with write access, so the 403 answers below cannot be put down to
  // a missing account or right. No login takes place; the token is signed directly with the
  // server's own key.
  srv_.srv().exec(srv_.srv().primary(),
                  "INSERT INTO users (username, password_hash, access_level, can_write) VALUES ('w', 'x', "
                  "'local_network', 1)");
  server::Claims writer{srv_.srv().query_int(srv_.srv().primary(), "SELECT id FROM users WHERE username = 'w'"),
                        "w", "local_network", true, std::nullopt, std::nullopt, std::nullopt};
  srv_.srv().set_caller("192.168.1.40");
  srv_.srv().set_header("Authorization",
                        "Bearer " + server::encode_access_token({}, writer, server::HmacKey::from_secret(
                                                                                srv_.srv().state().signing_secret)));
  EXPECT_EQ(srv_.post("/api/device-pairing/desktop-sessions", PairingServer::create_body(keys_, "Desk")).status, 403u);
  EXPECT_EQ(srv_.with_secret("GET", id, secret).status, 403u);
  EXPECT_EQ(srv_.with_secret("DELETE", id, secret).status, 403u);
  // Verify and deliver must work without any token: the session secret in the body is the
  // credential they carry.
  srv_.srv().set_header("Authorization", "");
  EXPECT_EQ(verify(id, secret, keys_.fingerprint(), std::string(16, 'c')).status, 200u);
  EXPECT_EQ(deliver(id, secret, "host").status, 200u);
}

}  // namespace
}  // namespace tessara::routes::device_pairing
