/*
 * Pairs desktops with the server over HTTP: a user with write access obtains a grant, and the
 * desktop trades it for a device token by signing the grant's challenge. The fixture's grant() and
 * exchange() perform these two steps, and the tests then vary credentials, bodies, signatures,
 * time and caller address around them. Results are checked in the replies and also directly in the
 * users, grants, devices and audit tables. The Authorization header, the caller address and the
 * clock belong to the one server of a test and stay as last set, so the order of calls matters.
 */
#include "routes/device_pairing/grants.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base64.h"
#include "routes/device_pairing/pairing_server.h"
#include "server/jwt.h"
#include "server/middleware/auth.h"

namespace tessara::routes::device_pairing {
namespace {

using testing::PairingServer;
using testing::Reply;
using tessara::testing::DesktopKeys;

constexpr const char* kGrants = "/api/device-pairing/grants";
constexpr const char* kExchange = "/api/device-pairing/exchange";

// Every test has its own server with one user who may write and one who may not, plus the key pair
// of a single desktop.
class PairingGrantRoutes : public ::testing::Test {
 protected:
  PairingGrantRoutes() {
    writer_ = add_user("writer", true);
    reader_ = add_user("reader", false);
  }

  std::int64_t add_user(const std::string& name, bool can_write) {
    // The password hash is a filler: tests sign their own tokens and never log in.
    srv().exec(srv().primary(), "INSERT INTO users (username, password_hash, access_level, can_write) VALUES ('" +
                                    name + "', 'x', 'local_network', " + (can_write ? "1" : "0") + ")");
    // count() returns whatever integer the query yields, so it also serves to read an id.
    return count("SELECT id FROM users WHERE username = '" + name + "'");
  }
  std::string token(server::Claims c) {
    // Signing with the server's own secret makes the token genuine to it, whatever claims it
    // carries.
    return server::encode_access_token({}, c, server::HmacKey::from_secret(srv().state().signing_secret));
  }
  std::string user_token(std::int64_t id, const std::string& name) {
    // The claims for reader and writer differ only in id and name. When the reader is refused, the
    // decision must therefore come from the row in the users table and not from the token.
    return token({id, name, "local_network", true, std::nullopt, std::nullopt, std::nullopt});
  }
  void authorize(const std::string& value) { srv().set_header("Authorization", value); }

  // The defaults form a body that is accepted when sent with the writer's credential, and the
  // tests spoil one member at a time.
  core::Json grant_body(const DesktopKeys& keys, const std::string& name = "Desk",
                        const std::string& session = "session-1") {
    return {{"desktopSessionId", session},         {"displayName", name},
            {"signingPublicKeySpki", keys.signing_spki()}, {"encryptionPublicKeySpki", keys.encryption_spki()},
            {"publicKeyFingerprint", keys.fingerprint()},  {"requestedScope", "local_network_write"}};
  }
  // A grant issued under the writer's credential; the Authorization header is cleared afterwards.
  core::Json grant(const DesktopKeys& keys, const std::string& name = "Desk") {
    authorize("Bearer " + user_token(writer_, "writer"));
    Reply r = s_.post(kGrants, grant_body(keys, name));
    authorize("");
    // Throwing ends the test here, rather than letting it go on with a reply that holds no grant.
    if (r.status != 200) throw std::runtime_error("grant failed: " + r.body);
    return r.json();
  }
  // An empty `secret` stands for the grant's own, so a test passes one only to get it wrong.
  Reply exchange(const core::Json& g, const std::string& signature, std::string secret = "") {
    return s_.post(kExchange, {{"grantId", g["grantId"]},
                               {"grantSecret", secret.empty() ? g["grantSecret"].get<std::string>() : secret},
                               {"signature", signature}});
  }
  Reply exchange(const core::Json& g, const DesktopKeys& keys) {
    // The signature covers the challenge as the text that was sent, not the bytes it decodes to.
    return exchange(g, keys.sign_raw(g["challenge"].get<std::string>()));
  }

  std::int64_t count(const std::string& sql) { return srv().query_int(srv().primary(), sql); }
  directories::testing::DirectoryServer& srv() { return s_.srv(); }

  PairingServer s_;
  DesktopKeys keys_;
  std::int64_t writer_ = 0;
  std::int64_t reader_ = 0;
};

// Lists the member names in the order they were sent, each followed by a comma: {"a":1,"b":2}
// gives "a,b,". OrderedJson is needed because it keeps that order.
std::string member_order(const std::string& body) {
  const auto parsed = core::OrderedJson::parse(body);
  std::string keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys += it.key() + ",";
  return keys;
}

TEST_F(PairingGrantRoutes, AGrantExchangesOnceForANeverExpiringDeviceCredential) {
  authorize("Bearer " + user_token(writer_, "writer"));
  // The name is sent with blanks around it, and the rows below must hold the trimmed "Office
  // Desk".
  Reply issued = s_.post(kGrants, grant_body(keys_, "  Office Desk \t", "session-9"));
  authorize("");
  ASSERT_EQ(issued.status, 200u) << issued.body;
  EXPECT_EQ(member_order(issued.body), "serverId,serverName,grantId,grantSecret,challenge,expiresAt,");
  const core::Json g = issued.json();
  EXPECT_EQ(g["serverId"], srv().primary_uuid());
  EXPECT_EQ(g["serverName"], "Local Library");
  // 32 bytes take 43 characters in unpadded base64: 256 bits / 6 = 42.7, rounded up.
  EXPECT_EQ(g["grantSecret"].get<std::string>().size(), 43u);
  EXPECT_EQ(g["challenge"].get<std::string>().size(), 43u);
  EXPECT_NE(g["grantSecret"], g["challenge"]);
  // A grant lives for 120 seconds by the server's clock, which tests move with advance().
  EXPECT_EQ(g["expiresAt"], s_.unix_now() + 120);
  const std::string grant_id = g["grantId"];
  // All conditions sit in one query, so a count of 1 confirms them together. The last one makes
  // sure that the secret is not stored as it was handed out.
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_pairing_grants WHERE grant_id = '" + grant_id +
                  "' AND display_name = 'Office Desk' AND authorized_by = 'writer' AND authorized_by_user_id = " +
                  std::to_string(writer_) + " AND authorized_by_device_id IS NULL AND desktop_session_id = "
                  "'session-9' AND grant_secret_hash != '" + g["grantSecret"].get<std::string>() + "'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_pairing_audit WHERE event_type = 'grant_issued' AND detail = "
                  "'authorized by writer for session session-9'"),
            1);

  Reply done = exchange(g, keys_);
  ASSERT_EQ(done.status, 200u) << done.body;
  EXPECT_EQ(member_order(done.body), "deviceId,serverId,serverName,success,token,");
  const core::Json answer = done.json();
  const std::string device_id = answer["deviceId"];
  EXPECT_EQ(answer["serverId"], srv().primary_uuid());
  EXPECT_EQ(answer["success"], true);
  const server::Claims claims = server::decode_jwt_claims(answer["token"].get<std::string>(), srv().state().signing_secret);
  // A device token has user id 0, the device's name in place of a user name, and the device id in
  // the last field.
  EXPECT_EQ(claims, (server::Claims{0, "Office Desk", "local_network", true, std::nullopt, std::nullopt, device_id}));
  // A JWT is header.payload.signature, so the payload lies between the first and the last dot. Its
  // raw text is searched to show that the "exp" member is truly absent and not merely read as
  // empty.
  const std::string payload = *core::base64_decode_unpadded(
      answer["token"].get<std::string>().substr(answer["token"].get<std::string>().find('.') + 1,
                                                answer["token"].get<std::string>().rfind('.') -
                                                    answer["token"].get<std::string>().find('.') - 1),
      core::Base64Alphabet::Url);
  EXPECT_EQ(payload.find("\"exp\""), std::string::npos) << payload;
  // A good signature is not enough for a credential: its identity is also looked up in the
  // database, and the new device must be found there.
  EXPECT_TRUE(server::check_credential_identity(claims, srv().primary().pool));
  EXPECT_EQ(count("SELECT COUNT(*) FROM paired_devices WHERE device_id = '" + device_id +
                  "' AND display_name = 'Office Desk' AND last_seen_at IS NOT NULL AND revoked_at IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_pairing_audit WHERE event_type = 'grant_exchanged' AND device_id = '" +
                  device_id + "' AND detail = 'desktop credential issued'"),
            1);

  // The proof is as valid as the first time, so the refusal is due to the grant being used up.
  Reply again = exchange(g, keys_);
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.detail(), "Pairing grant has already been used");
}

TEST_F(PairingGrantRoutes, TheGrantRouteChecksTheBearerItselfEvenOnLoopback) {
  const std::string media = token({writer_, "writer", "local_network", true, std::nullopt, std::string("media"),
                                   std::nullopt});
  // This user may write but is inactive, which leaves is_active as the one reason for the refusal.
  srv().exec(srv().primary(), "INSERT INTO users (username, password_hash, access_level, can_write, is_active) "
                              "VALUES ('gone', 'x', 'local_network', 1, 0)");
  const std::int64_t gone = count("SELECT id FROM users WHERE username = 'gone'");
  struct Case {
    std::string authorization;
    unsigned status;
    std::string detail;
  };
  const Case cases[] = {
      {"", 401, "Missing Authorization header"},
      {"Basic abc", 401, "Invalid Authorization header format. Expected: Bearer <token>"},
      {"Bearer not-a-token", 401, ""},
      {"Bearer " + media, 401, "Scoped token cannot be used for authenticated requests"},
      {"Bearer " + user_token(gone, "gone"), 401, "Credential identity is disabled or revoked"},
      {"Bearer " + user_token(reader_, "reader"), 403, "Pairing another device requires write access"},
  };
  for (const Case& c : cases) {
    authorize(c.authorization);
    Reply r = s_.post(kGrants, grant_body(keys_));
    EXPECT_EQ(r.status, c.status) << c.authorization;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail) << c.authorization;
    } else {
      // The message goes on with the reason from the token check, so only its fixed part is looked
      // for.
      EXPECT_NE(r.detail().find("Invalid or expired token"), std::string::npos) << r.body;
    }
  }
  // Without a credential the body is never looked at.
  authorize("");
  // Both the body and its content type are wrong here, yet the answer is 401 and not a complaint
  // about either.
  EXPECT_EQ(srv().post(kGrants, "not json", "text/plain").status, 401u);
  // None of the refusals above left a grant behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_pairing_grants"), 0);
}

TEST_F(PairingGrantRoutes, GrantBodiesAreCheckedInOrderAndTheThirtyFirstIsLimited) {
  authorize("Bearer " + user_token(writer_, "writer"));
  struct Case {
    const char* member;
    std::string value;
    std::string detail;  // "" = accepted
  };
  // The scope must match exactly: a trailing blank or capitals are refused. A session id of 128
  // characters is accepted and 129 is not.
  const Case cases[] = {
      {"requestedScope", "local_network_write ", "Unsupported desktop pairing scope"},
      {"requestedScope", "LOCAL_NETWORK_WRITE", "Unsupported desktop pairing scope"},
      {"displayName", " \t ", "Device name must be between 1 and 80 characters"},
      {"desktopSessionId", std::string(129, 's'), "Desktop pairing session ID is too large"},
      {"desktopSessionId", std::string(128, 's'), ""},
      {"publicKeyFingerprint", "x", "Desktop key fingerprint does not match its public keys"},
  };
  for (const Case& c : cases) {
    core::Json body = grant_body(keys_);
    // One member is replaced in a body that is otherwise valid, so the detail can only be about
    // that member.
    body[c.member] = c.value;
    Reply r = s_.post(kGrants, body);
    EXPECT_EQ(r.status, c.detail.empty() ? 200u : 400u) << c.member << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail) << c.member;
    }
  }
  // Six attempts counted above; a refused credential counts nothing.
  authorize("Bearer not-a-token");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s_.post(kGrants, grant_body(keys_)).status, 401u);
  authorize("Bearer " + user_token(writer_, "writer"));
  // The 6 bodies above plus these 24 make 30 attempts, which is the whole allowance. If the 5
  // refused credentials had counted, the loop would fail before its end.
  for (int i = 0; i < 24; ++i) ASSERT_EQ(s_.post(kGrants, grant_body(keys_)).status, 200u) << i;
  Reply limited = s_.post(kGrants, grant_body(keys_));
  EXPECT_EQ(limited.status, 429u);
  EXPECT_TRUE(limited.detail().starts_with("Rate limit exceeded. Try again in ")) << limited.body;
}

TEST_F(PairingGrantRoutes, ExchangeRefusalsLeaveTheGrantOpen) {
  // Every case below works against this one grant, so each refusal must leave it usable for the
  // next.
  const core::Json g = grant(keys_);
  const std::string challenge = g["challenge"];
  const std::string good = keys_.sign_raw(challenge);
  std::string plus_slash = good;
  // Rewrites the URL alphabet to the standard one. A signature that happens to contain neither "-"
  // nor "_" comes out unchanged, and the case below then appends a "+" so that it is still badly
  // encoded.
  for (char& ch : plus_slash) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  // Keeps the second half of the raw signature and sets the first 32 bytes, r, to zero. It decodes
  // to the right length but is refused for its value.
  const std::string zero_r = core::base64_encode_unpadded(
      std::string(32, '\0') + core::base64_decode_unpadded(good, core::Base64Alphabet::Url)->substr(32),
      core::Base64Alphabet::Url);
  // A proper signature by the right key over the wrong bytes. It gets past the checks of form, so
  // it fails as a 401 and not as a 400.
  const std::string over_decoded =
      keys_.sign_raw(*core::base64_decode_unpadded(challenge, core::Base64Alphabet::Url));
  struct Case {
    const char* name;
    core::Json body;
    unsigned status;
    std::string detail;
  };
  const auto body = [&](const std::string& id, const std::string& secret, const std::string& sig) {
    return core::Json{{"grantId", id}, {"grantSecret", secret}, {"signature", sig}};
  };
  const std::string id = g["grantId"], secret = g["grantSecret"];
  // An unknown grant and a wrong secret get the same answer, so the reply does not reveal which
  // grant ids exist. A badly encoded or malformed signature is a 400, and one that does not verify
  // is a 401.
  const Case cases[] = {
      {"unknown grant", body("no-such-grant", secret, good), 404, "Pairing grant does not exist"},
      {"wrong secret", body(id, secret + "x", good), 404, "Pairing grant does not exist"},
      {"padded signature", body(id, secret, good + "=="), 400, "Invalid pairing proof encoding"},
      {"standard alphabet", body(id, secret, plus_slash == good ? good + "+" : plus_slash), 400,
       "Invalid pairing proof encoding"},
      {"DER signature", body(id, secret, keys_.sign_der(challenge)), 400, "Invalid pairing proof"},
      {"zero r", body(id, secret, zero_r), 400, "Invalid pairing proof"},
      {"over the decoded challenge", body(id, secret, over_decoded), 401, "Desktop proof-of-possession failed"},
      {"65-byte grant id", body(std::string(65, 'g'), secret, good), 400, "Pairing exchange field is too large"},
      {"129-byte secret", body(id, std::string(129, 's'), good), 400, "Pairing exchange field is too large"},
      {"257-byte signature", body(id, secret, std::string(257, 'A')), 400, "Pairing exchange field is too large"},
  };
  for (const Case& c : cases) {
    Reply r = s_.post(kExchange, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    EXPECT_EQ(r.detail(), c.detail) << c.name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM paired_devices"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_pairing_audit WHERE event_type = 'grant_exchanged'"), 0);
  // Six attempts on this grant so far (the size refusals and the unknown id counted none here); after
  // twelve, even a valid proof is refused.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(exchange(g, "AAAA").status, 400u);
  Reply limited = exchange(g, keys_);
  EXPECT_EQ(limited.status, 429u) << limited.body;
  // The grant is not consumed by failures, nor by running into the limit.
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_pairing_grants WHERE consumed_at IS NULL"), 1);
}

TEST_F(PairingGrantRoutes, OnePeerSpendsOnlyItsShareOfTheExchangeBudget) {
  int n = 0;
  const auto attempt = [&] {
    // A new grant id for every attempt keeps the limit per grant out of play, leaving the limit
    // per caller and the shared one.
    ++n;
    return s_.post(kExchange, {{"grantId", "guess-" + std::to_string(n)}, {"grantSecret", "s"}, {"signature", "AAAA"}});
  };
  // Counts only what the shared budget counts, so attempts from this machine are left out.
  int admitted = 0;
  srv().set_caller("192.168.1.20");
  // A 404 means that the attempt passed the limits and was looked up.
  for (int i = 0; i < 100; ++i, ++admitted) ASSERT_EQ(attempt().status, 404u) << i;
  Reply limited = attempt();
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.detail(), "Rate limit exceeded. Try again in 121 seconds");
  // Everyone else goes on: another machine, and this one (which the shared budget does not count).
  srv().set_caller("192.168.1.21");
  EXPECT_EQ(attempt().status, 404u);
  ++admitted;
  srv().set_caller("127.0.0.1");
  // 150 is more than the 100 another machine gets, so this loop fails if loopback is held to the
  // same share.
  for (int i = 0; i < 150; ++i) ASSERT_EQ(attempt().status, 404u) << i;
  // The shared budget still bounds all other callers together: 1000 in the window.
  for (int peer = 22; admitted < 1000; ++peer) {
    srv().set_caller("192.168.1." + std::to_string(peer));
    // 101 attempts have counted so far. Callers .22 to .29 add 100 each, which makes 901, and .30
    // adds the last 99. The second condition stops it there.
    for (int i = 0; i < 100 && admitted < 1000; ++i, ++admitted) ASSERT_EQ(attempt().status, 404u) << admitted;
  }
  // This address has used none of its own share, so the 429 can only come from the shared budget.
  srv().set_caller("192.168.2.1");
  EXPECT_EQ(attempt().status, 429u);
  // The peers have spent it all, yet the person at this machine is never locked out.
  for (const char* local : {"127.0.0.1", "::1"}) {
    srv().set_caller(local);
    EXPECT_EQ(attempt().status, 404u) << local;
  }
}

TEST_F(PairingGrantRoutes, GrantsExpireAtTheirSecondAndFollowTheirAuthorizer) {
  // Both grants are issued at the same second, so one can be tried just before the end and the
  // other exactly at it.
  const core::Json early = grant(keys_);
  const core::Json late = grant(keys_);
  s_.advance(119);
  EXPECT_EQ(exchange(early, keys_).status, 200u);
  // At 120 seconds the grant is already expired: expiresAt is the first second at which it no
  // longer works.
  s_.advance(1);
  Reply expired = exchange(late, keys_);
  EXPECT_EQ(expired.status, 400u);
  EXPECT_EQ(expired.detail(), "Pairing grant has expired");

  const core::Json open = grant(keys_);
  srv().exec(srv().primary(), "UPDATE users SET can_write = 0 WHERE username = 'writer'");
  // The secret is wrong as well, yet the answer is about the authorizer, so that check comes
  // before the one on the secret.
  Reply revoked = exchange(open, keys_.sign_raw(open["challenge"].get<std::string>()), "wrong-secret");
  EXPECT_EQ(revoked.status, 401u);
  EXPECT_EQ(revoked.detail(), "Pairing authorization was revoked");
  srv().exec(srv().primary(), "UPDATE users SET can_write = 1 WHERE username = 'writer'");
  // The right to write is looked up again at every exchange. Once it is back, the same grant
  // works, because the refusal did not use it up.
  EXPECT_EQ(exchange(open, keys_).status, 200u);

  // A paired device may authorise in turn while it is not revoked.
  ASSERT_EQ(count("SELECT COUNT(*) FROM paired_devices"), 1);
  // A second key pair is needed for the new desktop, as pairing keys_ again would only renew the
  // existing device.
  DesktopKeys other;
  // This pairs keys_ once more, which replaces its device id, so the token must come from this
  // latest exchange.
  authorize("Bearer " + exchange(grant(keys_), keys_).json()["token"].get<std::string>());
  Reply by_device = s_.post(kGrants, grant_body(other));
  authorize("");
  ASSERT_EQ(by_device.status, 200u) << by_device.body;
  // The grant was issued while the device was valid; revoking the device afterwards must still
  // stop the exchange.
  srv().exec(srv().primary(), "UPDATE paired_devices SET revoked_at = datetime('now')");
  Reply device_revoked = exchange(by_device.json(), other);
  EXPECT_EQ(device_revoked.detail(), "Pairing authorization was revoked");
}

TEST_F(PairingGrantRoutes, PairingOneKeyAgainKeepsOneRowWithANewId) {
  const core::Json first = exchange(grant(keys_, "Desk"), keys_).json();
  ASSERT_EQ(count("SELECT COUNT(*) FROM paired_devices"), 1);
  // Revoking the row and giving it an old creation date makes visible what the second pairing
  // resets and what it leaves alone.
  srv().exec(srv().primary(), "UPDATE paired_devices SET revoked_at = datetime('now'), created_at = "
                              "'2026-01-01 00:00:00'");
  const core::Json second = exchange(grant(keys_, "Renamed Desk"), keys_).json();
  // exchange() does not check the status, and a refusal would have no deviceId to compare.
  ASSERT_TRUE(second.contains("deviceId")) << second.dump();
  EXPECT_NE(second["deviceId"], first["deviceId"]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM paired_devices"), 1);
  // Id, name and revocation are renewed, while created_at stays as it was.
  EXPECT_EQ(count("SELECT COUNT(*) FROM paired_devices WHERE device_id = '" + second["deviceId"].get<std::string>() +
                  "' AND revoked_at IS NULL AND display_name = 'Renamed Desk' AND created_at = '2026-01-01 00:00:00'"),
            1);
  const auto old_claims = server::decode_jwt_claims(first["token"].get<std::string>(), srv().state().signing_secret);
  // The old token still decodes, as its signature is good, but its device id is no longer in the
  // table.
  EXPECT_FALSE(server::check_credential_identity(old_claims, srv().primary().pool));
}

TEST_F(PairingGrantRoutes, OtherMachinesNeedAWriteCredentialForGrantsButNoneForExchange) {
  const core::Json g = grant(keys_);
  srv().set_caller("192.168.1.40");
  authorize("Bearer " + user_token(reader_, "reader"));
  Reply read_only = s_.post(kGrants, grant_body(keys_));
  EXPECT_EQ(read_only.status, 403u);
  // This refusal comes from the access-control layer, in an "error" member. On loopback the route
  // itself refuses a reader, with a different text in the detail.
  EXPECT_EQ(read_only.json()["error"], "Write access required");
  authorize("");
  // The grant's secret and the signed challenge are all that the exchange asks of another machine.
  EXPECT_EQ(exchange(g, keys_).status, 200u);
}

}  // namespace
}  // namespace tessara::routes::device_pairing
