/*
 * Exercises login, token checking and media tokens over HTTP, with accounts inserted directly into
 * the database. Login attempts are counted in two ways, per address and, for failures from other
 * machines, per account name, so the tests choose callers and names to keep one count low while
 * filling the other. Caller and headers stay set on the server until changed, and attempts add up
 * within a test, which makes the order of requests part of each expectation.
 */
#include "routes/users/login.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/time.h"
#include "routes/directories/directory_server.h"
#include "server/jwt.h"
#include "services/accounts/rate_limiter.h"
#include "services/accounts/secret_hash.h"

namespace tessara::routes::users {
namespace {

using directories::testing::DirectoryServer;
using directories::testing::ExtraRoutes;
using directories::testing::Reply;

// Wall-clock seconds, the unit of a token's expiry. The limiter runs on its own frozen clock and
// is not affected by this one.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class LoginRoutes : public ::testing::Test {
 protected:
  // The limiter is swapped after the routes are registered but before any request, so it counts
  // every attempt. Its clock never moves, so no attempt grows old during a test.
  LoginRoutes()
      : srv_(ExtraRoutes{"/api/users", [](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                           register_login_routes(g, std::move(s));
                         }}) {
    // A frozen clock: the announced seconds do not depend on the machine's speed.
    srv_.state().rate_limiter = std::make_shared<services::RateLimiter>([] { return std::chrono::steady_clock::time_point{} + std::chrono::hours(1); });
  }

  // Writes the row directly, with a real password hash so that login can verify it. Values are
  // pasted into the SQL and must not contain quotes; the name has to be new, as the id is looked
  // up by it.
  std::int64_t add_user(const std::string& name, const std::string& password, bool active = true,
                        const std::string& level = "local_network", bool can_write = false) {
    const std::string hash = services::hash_secret(password, services::SecretKind::Password);
    srv_.exec(srv_.primary(), "INSERT INTO users (username, password_hash, is_active, access_level, can_write) VALUES ('" +
                                  name + "', '" + hash + "', " + (active ? "1" : "0") + ", '" + level + "', " +
                                  (can_write ? "1" : "0") + ")");
    return srv_.query_int(srv_.primary(), "SELECT id FROM users WHERE username = '" + name + "'");
  }

  // Sends from whatever address and headers were set last.
  Reply login(const std::string& name, const std::string& password) {
    return srv_.post("/api/users/login", core::Json{{"username", name}, {"password", password}}.dump());
  }
  // Returns the first column of the first row, or an empty string when there is none.
  std::string stored_text(const std::string& sql) {
    std::string out;
    auto conn = srv_.primary().pool.get();
    auto st = conn->prepare(sql);
    if (st.step()) out = st.get<std::string>(0);
    return out;
  }

  DirectoryServer srv_;
};

TEST_F(LoginRoutes, RefusalsComeInTheirOrderAndASuccessStampsTheAccount) {
  const auto id = add_user("alice", "Correct1horse", true, "local_network", true);
  add_user("bob", "Bob12345", false);
  // The stored text cannot be parsed as a hash, so checking any password against it fails as a
  // server error and not as a wrong password.
  srv_.exec(srv_.primary(), "INSERT INTO users (username, password_hash) VALUES ('carol', 'not a phc string')");

  // Each row has its own address, so none gets near the address limit. An unknown name and a wrong
  // password give the same text. Bob is reported as disabled even with the wrong password, so that
  // state is checked before the password.
  const struct {
    std::string caller, name, password;
    unsigned status;
    std::string detail;
  } cases[] = {
      {"10.0.0.1", "nobody", "x", 401, "Invalid username or password"},
      {"10.0.0.2", "alice", "wrong", 401, "Invalid username or password"},
      {"10.0.0.3", "Alice", "Correct1horse", 401, "Invalid username or password"},  // names compare exactly
      {"10.0.0.4", "bob", "wrong", 401, "Account is disabled"},
      {"10.0.0.5", "bob", "Bob12345", 401, "Account is disabled"},
  };
  for (const auto& c : cases) {
    srv_.set_caller(c.caller);
    const Reply r = login(c.name, c.password);
    EXPECT_EQ(r.status, c.status) << c.name << r.body;
    EXPECT_EQ(r.detail(), c.detail) << c.name;
  }
  srv_.set_caller("10.0.0.6");
  const Reply bad_hash = login("carol", "whatever");
  EXPECT_EQ(bad_hash.status, 500u);
  EXPECT_EQ(bad_hash.detail().rfind("Invalid stored hash: ", 0), 0u) << bad_hash.body;

  // Taken before the request so that the expiry can be bracketed: it must lie between this time
  // and the time after the reply, each plus the token lifetime.
  const std::int64_t before = unix_now();
  const Reply ok = login("alice", "Correct1horse");
  ASSERT_EQ(ok.status, 200u) << ok.body;
  const auto j = ok.json();
  EXPECT_EQ(ok.body.find("password"), std::string::npos);
  EXPECT_EQ(j["user"].dump(), core::Json({{"access_level", "local_network"}, {"can_write", true}, {"id", id},
                                          {"username", "alice"}}).dump());
  EXPECT_EQ(ok.body.rfind("{\"success\":true,\"token\":", 0), 0u);
  const auto claims = server::decode_jwt_claims(j["token"].get<std::string>(), srv_.state().signing_secret);
  EXPECT_EQ(claims.user_id, id);
  EXPECT_TRUE(claims.can_write);
  // A login token carries neither scope nor device id; a scope is what marks the media tokens
  // further down.
  EXPECT_FALSE(claims.scope);
  EXPECT_FALSE(claims.device_id);
  ASSERT_TRUE(claims.exp);
  EXPECT_GE(*claims.exp, before + kLoginTokenSeconds);
  EXPECT_LE(*claims.exp, unix_now() + kLoginTokenSeconds);
  const std::string stamped = stored_text("SELECT last_login FROM users WHERE username = 'alice'");
  EXPECT_TRUE(stamped.ends_with("+00:00")) << stamped;
  auto when = core::parse_rfc3339(stamped);
  ASSERT_TRUE(when);
  EXPECT_LE(std::abs(std::chrono::duration_cast<std::chrono::seconds>(when->time_since_epoch()).count() - before), 60);
}

TEST_F(LoginRoutes, SixthLoginFromOneAddressIsRefusedWhateverTheOutcomes) {
  add_user("alice", "Correct1horse");
  srv_.set_caller("192.168.1.20");
  // Even turns use the right password and odd ones the wrong one, giving 200, 401, 200, 401, 200.
  // Successes count as well, so the sixth attempt is refused although its password is right.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("alice", i % 2 ? "wrong" : "Correct1horse").status, i % 2 ? 401u : 200u);
  const Reply refused = login("alice", "Correct1horse");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.detail(), "Rate limit exceeded. Try again in 901 seconds");
  // A neighbouring address has a count of its own.
  srv_.set_caller("192.168.1.21");
  EXPECT_EQ(login("alice", "Correct1horse").status, 200u);
  // A non-JSON body is refused before the limiter counts it.
  srv_.set_caller("192.168.1.22");
  // "{}" has neither name nor password and gets 422. Six of these are one more than the limit
  // allows, yet the login after them still succeeds.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(srv_.post("/api/users/login", "{}").status, 422u);
  EXPECT_EQ(login("alice", "Correct1horse").status, 200u);
}

TEST(LoginClientAddress, ForwardedForIsNeverTrusted) {
  // A local program could otherwise name a fresh address in every request and never be limited.
  for (const char* peer : {"127.0.0.1", "::1", "192.168.1.9", "::ffff:127.0.0.1"}) {
    // Built by hand, without a server: only the peer address and the header matter to the
    // function.
    server::Request req;
    req.peer.ip = boost::asio::ip::make_address(peer);
    req.headers.set("X-Forwarded-For", "192.168.1.5, 10.0.0.1");
    // The expected value is the peer's own text, so even the IPv4-mapped address is kept in its
    // IPv6 form.
    EXPECT_EQ(login_client_address(req), req.peer.ip.to_string()) << peer;
  }
}

// Five different names and five forwarded addresses leave the real peer as the only thing in
// common. Alice has no failures, so her refusal can only come from that shared address.
TEST_F(LoginRoutes, LoopbackGuessesWithForwardedAddressesShareOneKey) {
  add_user("alice", "Correct1horse");
  for (int i = 0; i < 5; ++i) {
    srv_.set_header("X-Forwarded-For", "10.9.9." + std::to_string(i));
    EXPECT_EQ(login("x" + std::to_string(i), "p").status, 401u);
  }
  srv_.set_header("X-Forwarded-For", "10.9.9.200");
  EXPECT_EQ(login("alice", "Correct1horse").status, 429u);
}

TEST_F(LoginRoutes, FailedLoginsAreLimitedPerAccountAcrossAddresses) {
  add_user("alice", "Correct1horse");
  add_user("bob", "Bob12345");
  // Five wrong passwords for alice, each from another address; a success counts nothing.
  srv_.set_caller("10.1.0.99");
  // If this success counted against the account, the fifth wrong password below would be the sixth
  // attempt and give 429 instead of 401.
  EXPECT_EQ(login("alice", "Correct1horse").status, 200u);
  // Each address is used once, which keeps the per-address count out of the result.
  for (int i = 0; i < 5; ++i) {
    srv_.set_caller("10.1.0." + std::to_string(i + 1));
    EXPECT_EQ(login("alice", "wrong").status, 401u);
  }
  // The next try for alice is refused from any address, the right password included.
  srv_.set_caller("10.1.0.50");
  const Reply refused = login("alice", "Correct1horse");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.detail(), "Rate limit exceeded. Try again in 901 seconds");
  // The person at this machine is not locked out, and its own failures count nothing.
  for (const char* local : {"127.0.0.1", "::1"}) {
    srv_.set_caller(local);
    EXPECT_EQ(login("alice", "Correct1horse").status, 200u) << local;
  }
  srv_.set_caller("127.0.0.2");
  // Local failures must not count for bob. If they did, the remote failure below would be his
  // fifth, and his correct login after it would be refused. Four also stays under the limit for
  // this address.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("bob", "wrong").status, 401u);
  srv_.set_caller("10.1.0.50");
  EXPECT_EQ(login("bob", "wrong").status, 401u);
  // Another account is not affected, and names without an account are limited the same way.
  EXPECT_EQ(login("bob", "Bob12345").status, 200u);
  // The name has no account, yet its five failures are counted and the sixth try is refused, just
  // as for a real one.
  for (int i = 0; i < 5; ++i) {
    srv_.set_caller("10.2.0." + std::to_string(i + 1));
    EXPECT_EQ(login("nobody", "x").detail(), "Invalid username or password");
  }
  srv_.set_caller("10.2.0.50");
  EXPECT_EQ(login("nobody", "x").status, 429u);
}

TEST_F(LoginRoutes, VerifyChecksTheAccountBehindTheTokenAndMediaTokensNeedABearer) {
  const auto id = add_user("alice", "Correct1horse", true, "local_network", true);
  const std::string& secret = srv_.state().signing_secret;
  // The token to check travels in the body here, not in the Authorization header.
  const auto verify = [&](const std::string& token) {
    return srv_.post("/api/users/verify", core::Json{{"token", token}}.dump());
  };
  const std::string token = issue_login_token(id, "alice", "local_network", true, secret);

  Reply ok = verify(token);
  ASSERT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(ok.body, "{\"user\":{\"access_level\":\"local_network\",\"can_write\":true,\"id\":" + std::to_string(id) +
                         ",\"username\":\"alice\"},\"valid\":true}");

  // Signed with the right secret for an active account, so the past expiry is the only reason to
  // refuse it.
  server::Claims expired{id, "alice", "local_network", true, unix_now() - 61, std::nullopt, std::nullopt};
  EXPECT_EQ(verify(server::encode_access_token({}, expired, server::HmacKey::from_secret(secret))).detail(),
            "Invalid or expired token");

  // The answer names the account as it is now; a disabled or deleted account no longer verifies.
  srv_.exec(srv_.primary(), "UPDATE users SET username = 'alice2', can_write = 0 WHERE id = " + std::to_string(id));
  // The token still says "alice" with write access; the reply follows the changed row instead.
  ok = verify(token);
  EXPECT_EQ(ok.json()["user"]["username"], "alice2");
  EXPECT_EQ(ok.json()["user"]["can_write"], false);
  srv_.exec(srv_.primary(), "UPDATE users SET is_active = 0 WHERE id = " + std::to_string(id));
  Reply refused = verify(token);
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.detail(), "Invalid or expired token");
  // Enabled again because the media-token steps below use the same account and token.
  srv_.exec(srv_.primary(), "UPDATE users SET is_active = 1 WHERE id = " + std::to_string(id));

  // Media tokens: a bearer is required even from loopback, and a media token is no bearer.
  Reply no_header = srv_.get("/api/users/media-token");
  EXPECT_EQ(no_header.status, 401u);
  EXPECT_EQ(no_header.detail(), "Missing Authorization header");
  srv_.set_header("Authorization", "Bearer " + token);
  const std::int64_t before = unix_now();
  Reply media = srv_.get("/api/users/media-token");
  ASSERT_EQ(media.status, 200u) << media.body;
  EXPECT_EQ(media.json()["expires_in"], 86400);
  EXPECT_EQ(media.body.rfind("{\"expires_in\":86400,\"token\":", 0), 0u);
  const auto mc = server::decode_jwt_claims(media.json()["token"].get<std::string>(), secret);
  EXPECT_EQ(mc.scope, "media");
  EXPECT_FALSE(mc.can_write);
  // The bearer token still carries the old name, so this one was read from the account row.
  EXPECT_EQ(mc.username, "alice2");
  EXPECT_EQ(mc.user_id, id);
  ASSERT_TRUE(mc.exp);
  EXPECT_GE(*mc.exp, before + kMediaTokenSeconds);
  EXPECT_LE(*mc.exp, unix_now() + kMediaTokenSeconds);
  // The media token is signed with the same secret and belongs to an active account; its scope
  // alone gets it refused as a bearer.
  srv_.set_header("Authorization", "Bearer " + media.json()["token"].get<std::string>());
  Reply scoped = srv_.get("/api/users/media-token");
  EXPECT_EQ(scoped.status, 401u);
  EXPECT_EQ(scoped.detail(), "Scoped token cannot be used for authenticated requests");
}

}  // namespace
}  // namespace tessara::routes::users
