// The identity re-check behind every credential and the two route guards.
#include <gtest/gtest.h>

#include "core/run_coroutine.h"
#include "auth_fixture.h"
#include "core/app_error.h"
#include "server/middleware/auth.h"

namespace tessara::server {
namespace {

using testing::AuthLibrary;
using testing::unix_now;
using tessara::testing::run_coroutine;

// GoogleTest builds a new fixture for each test, so revoking a device or deactivating an account
// in one test does not reach the others.
class Credentials : public ::testing::Test {
 protected:
  // The accounts cover the outcomes the tests need: alice may write, bob is active but read-only,
  // and dave has write permission but is inactive.
  Credentials() {
    alice = lib.add_user("alice", "local_network", true);
    bob = lib.add_user("bob", "local_network", false);
    dave = lib.add_user("dave", "public", true, /*active=*/false);
    lib.add_device("dev-ok");
    lib.add_device("dev-revoked", /*revoked=*/true);
  }

  BearerAuth bearer(std::optional<std::string> authorization) {
    Headers h;
    // No value leaves the header out, while an empty string sends an empty header; the guards may
    // answer the two differently.
    if (authorization) h.add("Authorization", *authorization);
    return run_coroutine(require_bearer_auth(h, lib.state->signing_secret, *lib.state));
  }

  // The AppError of require_creation_access, or nothing when it lets the request in.
  std::optional<core::AppError> creation(const char* peer, std::optional<std::string> authorization) {
    Request req;
    req.method = "POST";
    req.path = "/api/create/studio/x";
    if (peer) req.peer.ip = boost::asio::ip::make_address(peer);
    if (authorization) req.headers.add("Authorization", *authorization);
    // Only AppError becomes a result. Another exception type escapes and fails the test, so it
    // cannot pass for a refusal.
    try {
      run_coroutine(require_creation_access(*lib.state, req));
      return std::nullopt;
    } catch (const core::AppError& e) {
      return e;
    }
  }

  AuthLibrary lib;
  std::int64_t alice = 0, bob = 0, dave = 0;
};

// The re-check returns the claims to use from then on, or nothing when the identity no longer
// holds. It does not judge expiry: the stale claims expire at 123, far in the past, and still come
// back refreshed with that value kept.
TEST_F(Credentials, IdentityRecheckRefreshesAccountsAndChecksDevices) {
  // The account's current name, level and write flag win over the token's; the rest is kept.
  Claims stale{alice, "old-name", "public", false, 123, std::nullopt, std::nullopt};
  auto fresh = check_credential_identity(stale, lib.pool());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, (Claims{alice, "alice", "local_network", true, 123, std::nullopt, std::nullopt}));

  // A device credential keeps what was written into it.
  Claims dev{0, "Phone", "public", false, std::nullopt, std::nullopt, "dev-ok"};
  // The level "public" and the missing write permission differ from what the fixture's device
  // helper issues, so equality shows that nothing was overwritten.
  EXPECT_EQ(check_credential_identity(dev, lib.pool()), dev);

  struct Case {
    const char* what;
    Claims claims;
  };
  const Case refused[] = {
      {"inactive account", AuthLibrary::account(dave, "dave", "public", true)},
      {"unknown account", AuthLibrary::account(999, "ghost", "public", true)},
      {"revoked device", AuthLibrary::device("dev-revoked")},
      {"unknown device", AuthLibrary::device("dev-none")},
      // A device id decides alone, even when the user id names a live account.
      {"unknown device of a live account", Claims{alice, "alice", "local_network", true, {}, {}, "dev-none"}},
      // The built-in identity is gone: user 0 without a device is no account at all.
      {"built-in identity", Claims{0, "qr_paired_device", "local_network", true, {}, {}, {}}},
  };
  for (const auto& c : refused) EXPECT_EQ(check_credential_identity(c.claims, lib.pool()), std::nullopt) << c.what;

  // A database without the tables is a failed re-check, not an error.
  tessara::testing::TempDir other;
  // The folder is declared before the pool, so the pool is destroyed first and the database is
  // closed before its directory goes.
  auto bare = db::DbPool::open(other / "empty.db", db::PoolConfig{});
  EXPECT_EQ(check_credential_identity(AuthLibrary::account(alice, "alice", "public", true), bare), std::nullopt);
}

// The checks run in the order header, format, token, scope, identity, and a failing case passes
// the steps before the one it names. The media token, for example, is correctly signed, unexpired
// and belongs to an active account, so only its scope can refuse it.
TEST_F(Credentials, RequireBearerAuthChecksInOrder) {
  const std::string rw = lib.token(AuthLibrary::account(alice, "alice", "local_network", true));
  Claims expired_claims = AuthLibrary::account(alice, "alice", "local_network", true);
  expired_claims.exp = unix_now() - 3600;
  Claims media = AuthLibrary::account(alice, "alice", "local_network", false);
  media.scope = "media";

  struct Case {
    std::optional<std::string> header;
    const char* error;
  };
  // A header with non-ASCII bytes counts as missing. With two spaces after "Bearer" the prefix
  // still matches, and the second space becomes part of the token, so the refusal is about the
  // token and not the format.
  const Case cases[] = {
      {std::nullopt, "Missing Authorization header"},
      {"Bearer " + rw + "\xC3\xA9", "Missing Authorization header"},
      {"Bearer", "Invalid Authorization header format. Expected: Bearer <token>"},
      {"Basic dXNlcjpwYXNz", "Invalid Authorization header format. Expected: Bearer <token>"},
      {"BEARER " + rw, "Invalid Authorization header format. Expected: Bearer <token>"},
      {"Bearer  " + rw, "Unauthorized: Invalid or expired token"},
      {"Bearer " + lib.token(expired_claims), "Unauthorized: Invalid or expired token"},
      {"Bearer " + lib.token(media), "Scoped token cannot be used for authenticated requests"},
      {"Bearer " + lib.token(AuthLibrary::device("dev-revoked")), "Credential identity is disabled or revoked"},
      {"Bearer " + lib.token(AuthLibrary::account(dave, "dave", "public", true)),
       "Credential identity is disabled or revoked"},
  };
  for (const auto& c : cases) {
    auto r = bearer(c.header);
    EXPECT_FALSE(r) << c.error;
    EXPECT_EQ(r.error, c.error);
  }

  // The scheme is accepted in these two spellings, while "BEARER" is refused in the table above,
  // so the match is not fully case-insensitive.
  for (const std::string& h : {"Bearer " + rw, "bearer " + rw}) {
    auto ok = bearer(h);
    ASSERT_TRUE(ok) << ok.error;
    EXPECT_EQ(ok.claims->username, "alice");
    EXPECT_TRUE(ok.error.empty());
  }
}

// Both tokens are signed once and reused; only the rows change between calls. A refusal therefore
// comes from a fresh lookup on the request, and a cached identity would break this test.
TEST_F(Credentials, RevocationAndDeactivationActOnTheNextRequest) {
  const std::string device = "Bearer " + lib.token(AuthLibrary::device("dev-ok"));
  const std::string account = "Bearer " + lib.token(AuthLibrary::account(alice, "alice", "local_network", true));
  ASSERT_TRUE(bearer(device));
  ASSERT_TRUE(bearer(account));

  lib.revoke_device("dev-ok");
  lib.set_user_active(alice, false);
  EXPECT_EQ(bearer(device).error, "Credential identity is disabled or revoked");
  EXPECT_EQ(bearer(account).error, "Credential identity is disabled or revoked");

  // Reactivating the account revives the same token, so deactivation suspends a credential without
  // using it up.
  lib.set_user_active(alice, true);
  EXPECT_TRUE(bearer(account));
}

TEST_F(Credentials, CreationAccessByAddressOrWriteCredential) {
  const std::string rw = "Bearer " + lib.token(AuthLibrary::account(alice, "alice", "local_network", true));
  // This token claims write permission but bob's row denies it. The 403 below thus shows that the
  // guard uses the refreshed claims and not the signed ones.
  const std::string ro = "Bearer " + lib.token(AuthLibrary::account(bob, "bob", "local_network", true));
  Claims expired = AuthLibrary::account(alice, "alice", "local_network", true);
  // Just over a minute past expiry is already enough to be refused.
  expired.exp = unix_now() - 61;

  struct Case {
    const char* peer;  // nullptr: the request carries no peer address
    std::optional<std::string> header;
    unsigned status;   // 0: allowed
    const char* message;
  };
  const Case cases[] = {
      {"127.0.0.1", std::nullopt, 0, ""},
      {"127.9.8.7", std::nullopt, 0, ""},
      {"::1", std::nullopt, 0, ""},
      {"::ffff:127.0.0.1", std::nullopt, 401, "Creation requires write access"},
      {"192.168.1.5", std::nullopt, 401, "Creation requires write access"},
      {nullptr, std::nullopt, 401, "Creation requires write access"},
      // With a header, the header decides, whatever the address.
      {"127.0.0.1", ro, 403, "Creation requires write access"},
      {"127.0.0.1", "Bearer " + lib.token(expired), 401, "Invalid or revoked creation credential"},
      {"127.0.0.1", "", 401, "Invalid or revoked creation credential"},
      {"127.0.0.1", "garbage", 401, "Invalid or revoked creation credential"},
      {"203.0.113.9", rw, 0, ""},
      {"192.168.1.5", "Bearer " + lib.token(AuthLibrary::device("dev-ok")), 0, ""},
  };
  for (const auto& c : cases) {
    auto err = creation(c.peer, c.header);
    std::string label = std::string(c.peer ? c.peer : "(none)") + " " + c.header.value_or("(no header)");
    if (c.status == 0) {
      EXPECT_FALSE(err) << label << ": " << (err ? err->display() : "");
      // An allowed request has no error to inspect, and the assertion below would fail on it.
      continue;
    }
    // This must stop the test rather than just record a failure, since the next lines dereference
    // the error.
    ASSERT_TRUE(err) << label;
    EXPECT_EQ(err->status(), c.status) << label;
    EXPECT_EQ(err->message(), c.message) << label;
  }
}

}  // namespace
}  // namespace tessara::server
