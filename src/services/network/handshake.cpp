/*
 * Builds the JSON shown as the connection QR code and tracks the one-time nonce inside it.
 * build_qr_payload stores each nonce with its monotonic creation instant, consume_handshake_nonce
 * removes it and judges its age, and record_handshake_device inserts the device row. The last one
 * checks no nonce itself, so a caller has to consume the nonce before calling it.
 */
#include "services/network/handshake.h"

#include <vector>

#include "core/app_error.h"
#include "core/text.h"
#include "db/sqlite.h"
#include "services/network/network_config.h"

namespace tessara::services::network {

namespace {

// Clamped at zero, so an instant later than `now` counts as brand new instead of giving a negative
// age.
std::chrono::steady_clock::duration age_at(std::chrono::steady_clock::time_point made,
                                           std::chrono::steady_clock::time_point now) {
  return now > made ? now - made : std::chrono::steady_clock::duration::zero();
}

}  // namespace

void prune_handshake_nonces(HandshakeNonces& nonces, std::chrono::steady_clock::time_point now) {
  // Expired keys are gathered first and removed in a second pass, so the table is not changed
  // while its snapshot is walked.
  std::vector<std::string> expired;
  for (const auto& [nonce, made] : nonces.snapshot())
    if (age_at(made, now) > kNonceLifetime) expired.push_back(nonce);
  for (const auto& nonce : expired) nonces.remove(nonce);
}

core::Json build_qr_payload(const std::filesystem::path& data_dir, std::uint16_t port, const AddressSources& sources,
                            HandshakeNonces& nonces, const HandshakeClocks& clocks) {
  const core::Json settings = network_config_with_defaults(data_dir);
  core::Json payload = core::Json::object();
  const auto lan = sources.lan_ip();
  // A missing address is written as null, so a reader finds the key either way.
  payload["local"] = lan ? core::Json(http_url(*lan, port)) : core::Json(nullptr);
  const auto overlay = overlay_address(local_ip_addresses(sources));
  payload["tailscale"] = overlay ? core::Json(http_url(*overlay, port)) : core::Json(nullptr);
  // True for "always" and "local_network"; "none", "public" and values that are not text give
  // false.
  const auto level = settings.find("auth_required_level");
  payload["auth"] = level != settings.end() && level->is_string() &&
                    (*level == "always" || *level == "local_network");

  prune_handshake_nonces(nonces, clocks.monotonic());
  std::string nonce = core::uuid_v4();
  nonces.insert(nonce, clocks.monotonic());
  payload["nonce"] = std::move(nonce);
  // For display only: acceptance is judged by the monotonic instant stored above, so a wall clock
  // adjustment cannot lengthen or shorten a nonce's life.
  payload["nonce_expires"] = core::rfc3339_utc(clocks.wall() + kNonceLifetime);

  payload["cert_fingerprint"] = nullptr;
  payload["fingerprint"] = nullptr;
  payload["name"] = "BrindleHub";
  payload["public"] = nullptr;
  payload["type"] = "tessara";
  payload["version"] = 2;
  return payload;
}

void consume_handshake_nonce(HandshakeNonces& nonces, const std::string& nonce,
                             std::chrono::steady_clock::time_point now) {
  // Removal precedes the age check, so an expired nonce is used up too and a second try with it
  // gets the invalid text.
  const auto made = nonces.remove(nonce);
  if (!made) throw core::AppError::bad_request(std::string(kInvalidNonceText));
  if (age_at(*made, now) > kNonceLifetime) throw core::AppError::bad_request(std::string(kExpiredNonceText));
}

std::string record_handshake_device(const db::DbPool& pool) {
  std::string device_id = core::uuid_v4();
  auto conn = pool.get();
  // The name is spelled out in the SQL, so changing kHandshakeDeviceName does not change it here.
  // The fingerprint is derived from the new id and so differs from row to row.
  conn->execute(
      "INSERT INTO paired_devices (device_id, display_name, public_key_spki, public_key_fingerprint, last_seen_at) "
      "VALUES (?1, 'Android device', '', ?2, datetime('now'))",
      device_id, "legacy-qr:" + device_id);
  return device_id;
}

}  // namespace tessara::services::network
