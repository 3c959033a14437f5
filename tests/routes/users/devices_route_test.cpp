/*
 * Checks listing and revoking paired devices by writing rows straight into the database, calling
 * the routes over HTTP and then reading the tables back. Revoking touches several tables: the
 * device is marked, its open grants go and an audit row is added, so one request is checked from
 * several sides. The access layer is mounted in front, and the last test shows that it refuses LAN
 * callers.
 */
#include "routes/users/devices.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "routes/directories/directory_server.h"
#include "server/jwt.h"
#include "server/middleware/auth.h"

namespace tessara::routes::users {
namespace {

using directories::testing::DirectoryServer;
using directories::testing::ExtraRoutes;
using directories::testing::Reply;

class DeviceRoutes : public ::testing::Test {
 protected:
  // The final true puts the access layer in front of the routes. Requests from tests that set no
  // caller get through it.
  DeviceRoutes()
      : srv_(ExtraRoutes{"/api/device-pairing",
                         [](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                           register_device_routes(g, std::move(s));
                         },
                         true}) {}

  // last_seen goes into the SQL unquoted, so pass either NULL or a literal with its own quotes;
  // the other values are quoted here.
  void add_device(const std::string& id, const std::string& created, const std::string& last_seen) {
    srv_.exec(srv_.primary(),
              "INSERT INTO paired_devices (device_id, display_name, public_key_spki, public_key_fingerprint, "
              "created_at, last_seen_at) VALUES ('" + id + "', 'Phone " + id + "', 'spki-" + id + "', 'fp-" + id +
                  "', '" + created + "', " + last_seen + ")");
  }
  // The consumed flag decides between a fixed time and NULL in consumed_at, which is what
  // separates a used grant from an open one.
  void add_grant(const std::string& grant, const std::string& device, bool consumed) {
    srv_.exec(srv_.primary(),
              "INSERT INTO device_pairing_grants (grant_id, grant_secret_hash, desktop_session_id, display_name, "
              "public_key_spki, public_key_fingerprint, challenge, authorized_by, expires_at, consumed_at, "
              "authorized_by_device_id) VALUES ('" + grant + "', 'h', 's', 'n', 'k', 'f-" + grant + "', 'c', 'a', 0, " +
                  (consumed ? "'2026-01-01 00:00:00'" : "NULL") + ", '" + device + "')");
  }
  std::int64_t count(const std::string& sql) { return srv_.query_int(srv_.primary(), sql); }

  DirectoryServer srv_;
};

TEST_F(DeviceRoutes, ListsNewestFirstAndRevokesOnce) {
  EXPECT_EQ(srv_.get("/api/device-pairing/devices").body, "{\"devices\":[]}");
  add_device("d1", "2026-01-01 10:00:00", "NULL");
  add_device("d2", "2026-03-01 10:00:00", "'2026-03-02 08:00:00'");
  // One grant for each case: open for d2, already used for d2, and open for another device.
  // Revoking d2 may remove only the first.
  add_grant("open", "d2", false);
  add_grant("used", "d2", true);
  add_grant("other", "d1", false);

  Reply list = srv_.get("/api/device-pairing/devices");
  ASSERT_EQ(list.status, 200u) << list.body;
  // d2 was created in March and d1 in January, so d2 leads. Database NULLs must arrive as JSON
  // null, not as missing keys.
  EXPECT_EQ(list.body,
            "{\"devices\":[{\"createdAt\":\"2026-03-01 10:00:00\",\"deviceId\":\"d2\",\"displayName\":\"Phone d2\","
            "\"lastSeenAt\":\"2026-03-02 08:00:00\",\"publicKeyFingerprint\":\"fp-d2\",\"revokedAt\":null},"
            "{\"createdAt\":\"2026-01-01 10:00:00\",\"deviceId\":\"d1\",\"displayName\":\"Phone d1\","
            "\"lastSeenAt\":null,\"publicKeyFingerprint\":\"fp-d1\",\"revokedAt\":null}]}");

  // User id 0 belongs to no account added here; the device id is what ties these claims to a row.
  // The same claims are checked again after the revocation and must then fail.
  server::Claims device{0, "Phone d2", "local_network", true, std::nullopt, std::nullopt, std::string("d2")};
  ASSERT_TRUE(server::check_credential_identity(device, srv_.primary().pool));

  Reply revoked = srv_.request("DELETE", "/api/device-pairing/devices/d2");
  EXPECT_EQ(revoked.body, "{\"success\":true}");
  // The audit row must name the device and say where the revocation came from.
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_pairing_audit WHERE event_type = 'device_revoked' AND device_id = "
                  "'d2' AND detail = 'revoked from host settings'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_pairing_grants WHERE grant_id = 'open'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_pairing_grants WHERE grant_id IN ('used', 'other')"), 2);
  EXPECT_FALSE(server::check_credential_identity(device, srv_.primary().pool));
  // Revoking keeps the device in the list, in its old place, with a time where null used to be.
  const auto listed = srv_.get("/api/device-pairing/devices").json()["devices"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0]["revokedAt"].is_string());

  // A device already revoked and one that never existed get the same answer, and neither adds an
  // audit row: the count below stays at 1.
  for (const char* id : {"d2", "nope"}) {
    Reply again = srv_.request("DELETE", std::string("/api/device-pairing/devices/") + id);
    EXPECT_EQ(again.status, 404u) << id;
    EXPECT_EQ(again.detail(), "Paired device does not exist or is already revoked");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_pairing_audit"), 1);
}

TEST_F(DeviceRoutes, DatabaseFailuresAreWrappedOnce) {
  add_device("d1", "2026-01-01 10:00:00", "NULL");
  // The device is marked before the audit row is written. With the trigger in place the request
  // ends in 500, yet revoked_at is already set; the steps are not undone together.
  srv_.exec(srv_.primary(), "CREATE TRIGGER keep_audit BEFORE INSERT ON device_pairing_audit BEGIN "
                            "SELECT RAISE(ABORT, 'audit is read-only'); END");
  Reply revoke = srv_.request("DELETE", "/api/device-pairing/devices/d1");
  EXPECT_EQ(revoke.status, 500u);
  EXPECT_EQ(revoke.body, R"({"detail":"Database error: audit is read-only"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM paired_devices WHERE revoked_at IS NOT NULL"), 1);  // the first step stays

  srv_.exec(srv_.primary(), "ALTER TABLE paired_devices RENAME TO paired_devices_gone");
  Reply list = srv_.get("/api/device-pairing/devices");
  EXPECT_EQ(list.status, 500u);
  EXPECT_EQ(list.body, R"({"detail":"Database error: no such table: paired_devices"})");
}

TEST_F(DeviceRoutes, LanCallersAreRefusedEvenWithAWriteCredential) {
  add_device("d1", "2026-01-01 10:00:00", "NULL");
  // The token below names this row. Its password hash can be any text, because the token is signed
  // directly and no login takes place.
  srv_.exec(srv_.primary(),
            "INSERT INTO users (username, password_hash, access_level, can_write) VALUES ('w', 'x', 'local_network', 1)");
  const auto id = srv_.query_int(srv_.primary(), "SELECT id FROM users WHERE username = 'w'");
  server::Claims writer{id, "w", "local_network", true, std::nullopt, std::nullopt, std::nullopt};
  srv_.set_header("Authorization", "Bearer " + server::encode_access_token({}, writer,
                                                                           server::HmacKey::from_secret(
                                                                               srv_.state().signing_secret)));
  srv_.set_caller("192.168.1.40");
  // The claims carry write access and the account has it too, so the refusal of both reading and
  // deleting comes from the caller's address.
  EXPECT_EQ(srv_.get("/api/device-pairing/devices").status, 403u);
  EXPECT_EQ(srv_.request("DELETE", "/api/device-pairing/devices/d1").status, 403u);
  // The refused delete must not have reached the table, so d1 is still unrevoked.
  EXPECT_EQ(count("SELECT COUNT(*) FROM paired_devices WHERE revoked_at IS NULL"), 1);
}

}  // namespace
}  // namespace tessara::routes::users
