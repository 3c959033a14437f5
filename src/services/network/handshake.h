#pragma once
// The connection QR code and its handshake: a payload carrying this server's addresses and a
// one-time nonce, and the consumption of that nonce by a phone, which becomes a paired device.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/time.h"
#include "db/pool.h"
#include "services/accounts/pairing_tables.h"
#include "services/network/addresses.h"

namespace tessara::services::network {

// How long a nonce may be verified after it was made (an age of exactly this still passes).
inline constexpr std::chrono::seconds kNonceLifetime{300};

inline constexpr std::string_view kInvalidNonceText =
    "Invalid handshake nonce. It may have already been used or never existed.";
inline constexpr std::string_view kExpiredNonceText = "Handshake nonce has expired";
// The display name of every device paired through the QR handshake.
inline constexpr std::string_view kHandshakeDeviceName = "Android device";

// The nonce ages follow the monotonic clock; the expiry shown in the payload the wall clock.
struct HandshakeClocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<core::SystemTime()> wall = [] { return core::now_utc(); };
};

// Removes every nonce older than the lifetime at `now`.
void prune_handshake_nonces(HandshakeNonces& nonces, std::chrono::steady_clock::time_point now);

// The QR payload (keys in byte order): the addresses for `port`, `auth` from the stored level, and
// a new nonce stored with the monotonic instant, older nonces pruned first.
core::Json build_qr_payload(const std::filesystem::path& data_dir, std::uint16_t port, const AddressSources& sources,
                            HandshakeNonces& nonces, const HandshakeClocks& clocks);

// Takes the nonce out of the table (every attempt consumes it). Throws AppError bad request with
// the invalid or the expired text.
void consume_handshake_nonce(HandshakeNonces& nonces, const std::string& nonce,
                             std::chrono::steady_clock::time_point now);

// Adds the paired_devices row of a handshake device and returns its new id. Throws AppError
// ("Connection pool error: ...", "Database error: ...").
std::string record_handshake_device(const db::DbPool& pool);

}  // namespace tessara::services::network
