#pragma once
// The checks both sides of desktop pairing make on what a desktop sends: its name, and its two
// public keys with the fingerprint that binds them. Every refusal is a 400 AppError with the text
// the pages show.
#include <string>
#include <string_view>

namespace tessara::services {

inline constexpr std::string_view kDeviceNameText = "Device name must be between 1 and 80 characters";
inline constexpr std::string_view kKeyTooLargeText = "Pairing public key is too large";
inline constexpr std::string_view kSigningEncodingText = "Invalid signing public key encoding";
inline constexpr std::string_view kSigningKeyText = "Signing key must be a P-256 public key";
inline constexpr std::string_view kEncryptionEncodingText = "Invalid encryption public key encoding";
inline constexpr std::string_view kEncryptionKeyText = "Encryption key must be an RSA public key";
inline constexpr std::string_view kEncryptionKeySizeText = "Encryption key must be at least 2048-bit RSA";
inline constexpr std::string_view kFingerprintMismatchText = "Desktop key fingerprint does not match its public keys";

// The name without leading and trailing Unicode white space; 1 to 80 Unicode scalar values.
std::string validate_device_name(std::string_view name);

// The signing key: P-256 in standard base64 of its DER SubjectPublicKeyInfo; the encryption key:
// RSA (rsaEncryption, NULL parameters) of 2048 to 4096 bits, same encoding; the fingerprint: that
// of the two texts as received.
void validate_pairing_keys(std::string_view signing_spki, std::string_view encryption_spki,
                           std::string_view fingerprint);

// base64url (no padding) of SHA-256 over the signing text, one zero byte and the encryption text:
// the texts themselves, never the keys they encode.
std::string pairing_key_fingerprint(std::string_view signing_spki, std::string_view encryption_spki);

inline constexpr std::string_view kInvalidStoredKeyText = "Invalid stored pairing public key";
inline constexpr std::string_view kProofEncodingText = "Invalid pairing proof encoding";
inline constexpr std::string_view kInvalidProofText = "Invalid pairing proof";
inline constexpr std::string_view kProofFailedText = "Desktop proof-of-possession failed";

// The desktop's proof of holding its signing key: `signature` (base64url, no padding) must be the
// 64-byte r-then-s ECDSA signature over the exact bytes of `challenge` by the key of `signing_spki`
// (padded standard base64). 400 for an unreadable key, an unreadable or malformed signature; 401
// for one that does not verify.
void verify_pairing_proof(std::string_view signing_spki, std::string_view challenge, std::string_view signature);

// 32 random bytes in base64url without padding (43 characters): session and grant secrets,
// challenges.
std::string random_pairing_secret();

}  // namespace tessara::services
