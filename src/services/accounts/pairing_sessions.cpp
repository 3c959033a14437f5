/*
 * Ages out pairing sessions, checks their secrets and builds the callback proof text, reading only
 * const fields of a session and so taking no lock on it.
 */
#include "services/accounts/pairing_sessions.h"

#include "core/crypto.h"

namespace tessara::services {

bool pairing_session_expired(const DesktopPairingSession& session, std::chrono::steady_clock::time_point now) {
  // Strictly more, so a session exactly 120 seconds old still counts as alive.
  return now - session.created_at > kPairingSessionLifetime;
}

void purge_expired_pairing_sessions(PairingSessions& sessions, std::chrono::steady_clock::time_point now) {
  sessions.retain([now](const std::string&, std::shared_ptr<DesktopPairingSession>& s) {
    return !pairing_session_expired(*s, now);
  });
}

bool pairing_secret_matches(const DesktopPairingSession& session, std::string_view secret) {
  return core::constant_time_equal(core::sha256_digest(secret), session.secret_hash);
}

std::string callback_proof_text(std::string_view session_id, std::string_view fingerprint,
                                std::string_view challenge, std::int64_t expires_at) {
  std::string text(kCallbackProofLabel);
  for (std::string_view part : {session_id, fingerprint, challenge}) {
    // Added as a char, because a string literal holding just a zero byte would append nothing.
    text += '\0';
    text += part;
  }
  text += '\0';
  text += std::to_string(expires_at);
  return text;
}

}  // namespace tessara::services
