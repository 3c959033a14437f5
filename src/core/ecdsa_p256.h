#pragma once
// ECDSA on P-256 with SHA-256: a signing key whose nonces are derived from the key and the message
// (HMAC-SHA-256 per RFC 6979 section 3.2, since OpenSSL 3.0 draws them at random), and public keys
// read from DER SubjectPublicKeyInfo for verification. Signatures are the fixed 64-byte form: r then
// s, 32 bytes each, big-endian.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct bignum_st;
struct evp_pkey_st;

namespace tessara::core {

class P256SigningKey {
 public:
  // A fresh key: 32 random bytes drawn again until they make a scalar from 1 to n - 1.
  static P256SigningKey generate();
  // The key of a 32-byte big-endian scalar; nothing when it is 0 or at least the group order.
  static std::optional<P256SigningKey> from_scalar(std::string_view scalar);

  P256SigningKey(P256SigningKey&& other) noexcept;
  P256SigningKey& operator=(P256SigningKey&& other) noexcept;
  P256SigningKey(const P256SigningKey&) = delete;
  P256SigningKey& operator=(const P256SigningKey&) = delete;
  // Overwrites the secret scalar.
  ~P256SigningKey();

  // The public point, uncompressed (0x04, x, y: 65 bytes).
  const std::string& public_point() const { return public_point_; }
  // DER SubjectPublicKeyInfo: id-ecPublicKey, prime256v1, the uncompressed point (91 bytes).
  std::string public_spki_der() const;
  // The signature of SHA-256(message) with the deterministic nonce; the same message always gives
  // the same 64 bytes.
  std::string sign(std::string_view message) const;

 private:
  explicit P256SigningKey(bignum_st* scalar);
  bignum_st* scalar_ = nullptr;
  std::string public_point_;
};

enum class P256Verdict {
  Valid,
  Malformed,  // not 64 bytes, or r or s outside 1 .. n - 1
  Invalid,    // well formed but does not verify
};

class P256PublicKey {
 public:
  // A DER SubjectPublicKeyInfo with id-ecPublicKey and the named curve prime256v1 whose point lies
  // on the curve, with nothing after it; nothing otherwise.
  static std::optional<P256PublicKey> from_spki_der(std::string_view der);

  P256Verdict verify(std::string_view message, std::string_view signature) const;

 private:
  struct Free {
    void operator()(evp_pkey_st* k) const;
  };
  explicit P256PublicKey(evp_pkey_st* key) : key_(key, Free{}) {}
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace tessara::core
