/*
 * Validates what a desktop sends when pairing and throws an AppError at the first check that
 * fails, so the order of checks decides which text is shown. Key texts are size-limited, decoded
 * from base64 and parsed, and then the fingerprint is recomputed from the undecoded texts. The
 * proof check decodes the signing key again and verifies a signature over the challenge. Nothing
 * here keeps state between calls.
 */
#include "services/accounts/pairing_keys.h"

#include <memory>
#include <optional>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/app_error.h"
#include "core/base64.h"
#include "core/crypto.h"
#include "core/ecdsa_p256.h"

namespace tessara::services {
namespace {

constexpr std::size_t kMaxNameChars = 80;
constexpr std::size_t kMaxSigningText = 2048;
constexpr std::size_t kMaxEncryptionText = 4096;
constexpr int kMaxModulusBits = 4096;
constexpr int kMinModulusBits = 2048;
constexpr int kExponentBitLimit = 33;  // the exponent stays below 2^33

// Being noreturn lets callers use an optional right after its check and end a switch case without
// a break.
[[noreturn]] void refuse(std::string_view text) { throw core::AppError::bad_request(std::string(text)); }

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The rules an RSA public key must meet to be accepted at all: an rsaEncryption key with NULL
// parameters, odd modulus of at most 4096 bits, odd exponent from 3 up to below both 2^33 and the
// modulus. Gives the modulus size in bits, or nothing.
std::optional<int> rsa_modulus_bits(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  std::unique_ptr<X509_PUBKEY, decltype(&X509_PUBKEY_free)> pub(
      d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size())), &X509_PUBKEY_free);
  // d2i moves p past what it parsed, so p short of end means trailing bytes after the key.
  if (!pub || p != end) return std::nullopt;
  ASN1_OBJECT* alg = nullptr;
  X509_ALGOR* algor = nullptr;
  if (X509_PUBKEY_get0_param(&alg, nullptr, nullptr, &algor, pub.get()) != 1) return std::nullopt;
  int ptype = 0;
  X509_ALGOR_get0(nullptr, &ptype, nullptr, algor);
  if (OBJ_obj2nid(alg) != NID_rsaEncryption || ptype != V_ASN1_NULL) return std::nullopt;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_PUBKEY_get(pub.get()), &EVP_PKEY_free);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return std::nullopt;
  BIGNUM* n_raw = nullptr;
  BIGNUM* e_raw = nullptr;
  const bool got_n = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n_raw) == 1;
  const bool got_e = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e_raw) == 1;
  // Both numbers are owned before the check, so one that was fetched is still freed when the other
  // fetch failed.
  Bn n(n_raw), e(e_raw);
  if (!got_n || !got_e) return std::nullopt;
  const int bits = BN_num_bits(n.get());
  if (bits > kMaxModulusBits || !BN_is_odd(n.get())) return std::nullopt;
  // A bit count of at most 33 means a value below 2^33; the common 65537 has 17 bits. Zero is
  // already out as even.
  if (!BN_is_odd(e.get()) || BN_is_one(e.get()) || BN_num_bits(e.get()) > kExponentBitLimit ||
      BN_cmp(e.get(), n.get()) >= 0)
    return std::nullopt;
  // A modulus under 2048 bits is still returned so that the caller can refuse it with the size
  // text.
  return bits;
}

}  // namespace

std::string validate_device_name(std::string_view name) {
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  // Scalar values with their byte offsets; the trimmed name runs from the first to the last one
  // that is not white space.
  int32_t i = 0;
  // Stays -1 when the name is empty or all white space, which is refused below.
  int32_t begin = -1;
  int32_t end = 0;
  std::size_t count = 0;
  std::size_t first_kept = 0;
  std::size_t last_kept = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    ++count;
    // U8_NEXT gives a negative c for an ill-formed sequence, which counts as one character and is
    // not trimmed.
    if (c < 0 || !u_isUWhiteSpace(c)) {
      if (begin < 0) {
        begin = start;
        first_kept = count;
      }
      end = i;
      last_kept = count;
    }
  }
  if (begin < 0) refuse(kDeviceNameText);
  // For two spaces, "My PC" and one space, the kept positions are 3 and 7, so 5 characters, from
  // byte 2 up to 7.
  const std::size_t chars = last_kept - first_kept + 1;
  if (chars > kMaxNameChars) refuse(kDeviceNameText);
  return std::string(name.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

void validate_pairing_keys(std::string_view signing_spki, std::string_view encryption_spki,
                           std::string_view fingerprint) {
  if (signing_spki.size() > kMaxSigningText || encryption_spki.size() > kMaxEncryptionText) refuse(kKeyTooLargeText);
  auto signing = core::base64_decode_padded(signing_spki);
  if (!signing) refuse(kSigningEncodingText);
  if (!core::P256PublicKey::from_spki_der(*signing)) refuse(kSigningKeyText);
  auto encryption = core::base64_decode_padded(encryption_spki);
  if (!encryption) refuse(kEncryptionEncodingText);
  auto bits = rsa_modulus_bits(*encryption);
  if (!bits) refuse(kEncryptionKeyText);
  if (*bits < kMinModulusBits) refuse(kEncryptionKeySizeText);
  if (!core::constant_time_equal(pairing_key_fingerprint(signing_spki, encryption_spki), fingerprint))
    refuse(kFingerprintMismatchText);
}

std::string pairing_key_fingerprint(std::string_view signing_spki, std::string_view encryption_spki) {
  std::string joined(signing_spki);
  // The zero byte marks where the first text ends: without it "ab" with "c" would hash like "a"
  // with "bc".
  joined += '\0';
  joined += encryption_spki;
  return core::base64_encode_unpadded(core::sha256_digest(joined), core::Base64Alphabet::Url);
}

void verify_pairing_proof(std::string_view signing_spki, std::string_view challenge, std::string_view signature) {
  auto der = core::base64_decode_padded(signing_spki);
  std::optional<core::P256PublicKey> key;
  if (der) key = core::P256PublicKey::from_spki_der(*der);
  if (!key) refuse(kInvalidStoredKeyText);
  auto raw = core::base64_decode_unpadded(signature, core::Base64Alphabet::Url);
  if (!raw) refuse(kProofEncodingText);
  switch (key->verify(challenge, *raw)) {
    case core::P256Verdict::Valid: return;
    case core::P256Verdict::Malformed: refuse(kInvalidProofText);
    case core::P256Verdict::Invalid: break;
  }
  // Only a well-formed signature that fails to verify gets here, and it gives 401 instead of 400.
  throw core::AppError::unauthorized(std::string(kProofFailedText));
}

std::string random_pairing_secret() {
  return core::base64_encode_unpadded(core::random_bytes(32), core::Base64Alphabet::Url);
}

}  // namespace tessara::services
