#pragma once
// Desktop pairing sessions as the desktop's own server keeps them: in memory only, 120 seconds of
// monotonic time each, holding the sealed grants that authorising devices deliver. The session
// secret itself is never kept, only its digest.
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/ecdsa_p256.h"
#include "services/accounts/pairing_tables.h"

namespace tessara::services {

inline constexpr std::chrono::seconds kPairingSessionLifetime{120};
inline constexpr std::size_t kMaxPairingDeliveries = 32;
// Label of the callback proof text; the authorising page builds the same bytes.
inline constexpr std::string_view kCallbackProofLabel = "tessara-callback-v1";

struct PairingDelivery {
  std::string server_id;
  std::string encrypted_payload;
};

struct DesktopPairingSession {
  DesktopPairingSession(std::string name, std::string fingerprint, std::chrono::steady_clock::time_point created,
                        std::string secret_digest, core::P256SigningKey key, std::int64_t expires)
      : display_name(std::move(name)),
        public_key_fingerprint(std::move(fingerprint)),
        created_at(created),
        secret_hash(std::move(secret_digest)),
        callback_key(std::move(key)),
        expires_at(expires) {}

  const std::string display_name;
  const std::string public_key_fingerprint;
  const std::chrono::steady_clock::time_point created_at;
  const std::string secret_hash;  // SHA-256 of the secret text
  // Its scalar is overwritten when the last holder of the session lets go.
  const core::P256SigningKey callback_key;
  const std::int64_t expires_at;  // wall-clock Unix seconds, only reported

  // Guards the deliveries: shared while an answer is built, exclusive while one is added.
  mutable std::shared_mutex mu;
  std::vector<PairingDelivery> deliveries;
  std::set<std::string> delivered_server_ids;
};

// True once more than the lifetime has passed since creation.
bool pairing_session_expired(const DesktopPairingSession& session, std::chrono::steady_clock::time_point now);

// Removes every session older than its lifetime.
void purge_expired_pairing_sessions(PairingSessions& sessions, std::chrono::steady_clock::time_point now);

// Whether `secret` is the session's: SHA-256 of its bytes against the stored digest, over all 32
// bytes whatever the first difference.
bool pairing_secret_matches(const DesktopPairingSession& session, std::string_view secret);

// The bytes the callback proof signs: label, session id, fingerprint, challenge and the expiry in
// decimal, separated by zero bytes.
std::string callback_proof_text(std::string_view session_id, std::string_view fingerprint,
                                std::string_view challenge, std::int64_t expires_at);

}  // namespace tessara::services
