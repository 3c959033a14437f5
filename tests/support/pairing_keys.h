#pragma once
// Desktop key material for pairing tests, made with OpenSSL's own key generation and signing (never
// with the code under test): a P-256 signing key, RSA encryption keys, their base64 SPKI texts and
// fingerprint, and a hand-built DER for RSA sizes too slow to generate.
#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace tessara::testing {

// Standard base64 (padded) of the DER SubjectPublicKeyInfo of a fresh OpenSSL RSA key; keys are
// made once per size and process.
std::string rsa_spki_text(int bits);
// The same for a fresh P-256 key.
std::string p256_spki_text();
// The shape of a hand-built RSA SubjectPublicKeyInfo (rsaEncryption): by default NULL parameters,
// an odd modulus of `bits` bits and exponent 65537.
struct RsaDerShape {
  int bits = 2048;
  bool null_parameters = true;
  bool odd_modulus = true;
  std::string exponent = std::string("\x01\x00\x01", 3);  // big-endian, no leading zero
};
// Built byte by byte: no key of that size is generated.
std::string hand_built_rsa_spki_der(const RsaDerShape& shape);

class DesktopKeys {
 public:
  // A fresh P-256 signing key beside a 2048-bit RSA encryption key.
  DesktopKeys();
  ~DesktopKeys();
  DesktopKeys(const DesktopKeys&) = delete;
  DesktopKeys& operator=(const DesktopKeys&) = delete;

  const std::string& signing_spki() const { return signing_spki_; }
  const std::string& encryption_spki() const { return encryption_spki_; }
  // base64url SHA-256 of signing text, 0x00, encryption text.
  const std::string& fingerprint() const { return fingerprint_; }

  // ECDSA-SHA-256 by OpenSSL over `message`: the 64-byte r-then-s form, or the DER form, in
  // base64url without padding.
  std::string sign_raw(std::string_view message) const;
  std::string sign_der(std::string_view message) const;

 private:
  std::shared_ptr<evp_pkey_st> signing_;
  std::string signing_spki_;
  std::string encryption_spki_;
  std::string fingerprint_;
};

// Verifies a 64-byte r-then-s signature (raw bytes) over `message` with the P-256 key of a base64
// SPKI text, through OpenSSL alone.
bool openssl_verifies(std::string_view spki_text, std::string_view message, std::string_view signature);

}  // namespace tessara::testing
