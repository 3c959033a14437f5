/*
 * Sets up a real library database in a temporary folder and signs tokens for its accounts and
 * devices. The constructor puts the library and the signing secret into the shared state, and the
 * row helpers then write through its pool. Tokens are built from claims alone, without a look at
 * the database, so a test can make a token disagree with its row.
 */
#include "auth_fixture.h"

namespace tessara::server::testing {

AuthLibrary::AuthLibrary() {
  state = std::make_shared<core::AppState>();
  state->libraries = std::make_shared<db::LibraryRegistry>(db::open_library(tmp.path(), "Local Library"));
  state->signing_secret = kTestSecret;
}

std::int64_t AuthLibrary::add_user(const std::string& name, const std::string& level, bool can_write, bool active) {
  auto conn = pool().get();
  conn->execute(
      "INSERT INTO users (username, password_hash, is_active, access_level, can_write) VALUES (?1, 'x', ?2, ?3, ?4)",
      name, active, level, can_write);
  // The row id belongs to the connection, so it is read from the one that did the insert.
  return conn->last_insert_rowid();
}

void AuthLibrary::add_device(const std::string& device_id, bool revoked) {
  auto conn = pool().get();
  conn->execute(
      "INSERT INTO paired_devices (device_id, display_name, public_key_spki, public_key_fingerprint, revoked_at) "
      "VALUES (?1, 'Phone', 'spki', ?1, CASE WHEN ?2 THEN datetime('now') END)",
      device_id, revoked);
}

void AuthLibrary::set_user_active(std::int64_t id, bool active) {
  pool().get()->execute("UPDATE users SET is_active = ?1 WHERE id = ?2", active, id);
}

void AuthLibrary::revoke_device(const std::string& device_id) {
  pool().get()->execute("UPDATE paired_devices SET revoked_at = datetime('now') WHERE device_id = ?1", device_id);
}

std::string AuthLibrary::token(const Claims& claims, const std::string& secret) const {
  return encode_access_token(JwtHeader{}, claims, HmacKey::from_secret(secret));
}

Claims AuthLibrary::account(std::int64_t id, std::string name, std::string level, bool can_write) {
  // 2,592,000 seconds are 30 days of 86,400.
  return Claims{id, std::move(name), std::move(level), can_write, unix_now() + 2'592'000, std::nullopt, std::nullopt};
}

Claims AuthLibrary::device(std::string device_id, std::string name) {
  return Claims{0, std::move(name), "local_network", true, std::nullopt, std::nullopt, std::move(device_id)};
}

}  // namespace tessara::server::testing
