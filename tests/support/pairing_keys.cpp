/*
 * Makes P-256 and RSA public keys with OpenSSL, writes them as base64 text, and signs and checks
 * messages with ECDSA over SHA-256. Real keys pass through one DER export before encoding, while
 * the hand-built RSA key is assembled from nested tag, length and content pieces. Signatures exist
 * in two forms, OpenSSL's variable-length DER and a fixed 64 bytes, and the code converts in both
 * directions. RSA texts are cached for the whole process; signing keys belong to their object.
 */
#include "support/pairing_keys.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "core/base64.h"

namespace tessara::testing {
namespace {

std::string spki_der(EVP_PKEY* key) {
  // Starting from null makes OpenSSL allocate the buffer, which is freed once its bytes are
  // copied.
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  if (len <= 0) throw std::runtime_error("i2d_PUBKEY failed");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string url(std::string_view bytes) { return core::base64_encode_unpadded(bytes, core::Base64Alphabet::Url); }

// A DER length field.
std::string der_length(std::size_t n) {
  // Lengths up to 127 take one byte. Longer ones take a count byte with its top bit set, then the
  // big-endian length: 257 becomes 82 01 01.
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string bytes;
  while (n > 0) {
    bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
    n >>= 8;
  }
  return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}

std::string der(unsigned char tag, const std::string& content) {
  return std::string(1, static_cast<char>(tag)) + der_length(content.size()) + content;
}

std::string der_from_ecdsa(std::string_view der_sig) {
  const auto* p = reinterpret_cast<const unsigned char*>(der_sig.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_sig.size()));
  if (!sig) throw std::runtime_error("bad DER signature");
  std::string raw(64, '\0');
  // Padding to 32 bytes keeps s at offset 32 even when r is shorter: a 31-byte r gets one leading
  // zero.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return raw;
}

}  // namespace

std::string rsa_spki_text(int bits) {
  static std::mutex mu;
  static std::map<int, std::string> made;
  // Held during generation too, so threads asking for the same size at once share one key.
  std::lock_guard lock(mu);
  auto it = made.find(bits);
  if (it != made.end()) return it->second;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  if (!key) throw std::runtime_error("RSA key generation failed");
  std::string text = core::base64_encode_padded(spki_der(key));
  EVP_PKEY_free(key);
  made.emplace(bits, text);
  return text;
}

std::string p256_spki_text() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) throw std::runtime_error("EC key generation failed");
  std::string text = core::base64_encode_padded(spki_der(key));
  EVP_PKEY_free(key);
  return text;
}

std::string hand_built_rsa_spki_der(const RsaDerShape& shape) {
  // Modulus: top bit set; a leading 0x00 keeps the INTEGER positive.
  std::string modulus(static_cast<std::size_t>(shape.bits / 8), '\x5a');
  modulus.front() = '\xc3';
  modulus.back() = shape.odd_modulus ? '\x01' : '\x02';
  const std::string rsa_key = der(0x30, der(0x02, std::string(1, '\0') + modulus) + der(0x02, shape.exponent));
  std::string algorithm = der(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01");
  // The explicit length keeps the 0x00, which would otherwise end the C string.
  if (shape.null_parameters) algorithm += std::string("\x05\x00", 2);
  // The zero byte opening the BIT STRING says that no bits of its last byte are unused.
  return der(0x30, der(0x30, algorithm) + der(0x03, std::string(1, '\0') + rsa_key));
}

DesktopKeys::DesktopKeys() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) throw std::runtime_error("EC key generation failed");
  signing_.reset(key, EVP_PKEY_free);
  signing_spki_ = core::base64_encode_padded(spki_der(key));
  encryption_spki_ = rsa_spki_text(2048);
  // The fingerprint covers the base64 texts, not the DER bytes; its 32-byte digest becomes 43
  // characters.
  std::string joined = signing_spki_ + std::string(1, '\0') + encryption_spki_;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  fingerprint_ = url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

DesktopKeys::~DesktopKeys() = default;

std::string DesktopKeys::sign_der(std::string_view message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::size_t len = 0;
  if (!md || EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, signing_.get()) != 1 ||
      EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("sign init failed");
  // The first call gave only an upper bound; the second sets the real length, and the resize drops
  // the unused tail.
  std::string out(len, '\0');
  if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(out.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("sign failed");
  EVP_MD_CTX_free(md);
  out.resize(len);
  return url(out);
}

// Signs afresh on each call, so the result does not match the bytes of an earlier sign_der of the
// same message.
std::string DesktopKeys::sign_raw(std::string_view message) const {
  auto der_sig = core::base64_decode_unpadded(sign_der(message), core::Base64Alphabet::Url);
  return url(der_from_ecdsa(*der_sig));
}

bool openssl_verifies(std::string_view spki_text, std::string_view message, std::string_view signature) {
  auto der_key = core::base64_decode_padded(spki_text);
  // The size check also keeps both 32-byte reads below in bounds.
  if (!der_key || signature.size() != 64) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(der_key->data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der_key->size()));
  if (!key) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
  // The signature object takes ownership of both numbers, so freeing it frees them.
  ECDSA_SIG_set0(sig, BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr));
  unsigned char* der_sig = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig, &der_sig);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Only 1 means verified; OpenSSL may report errors as negative values, which would count as
  // true.
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, der_sig, static_cast<std::size_t>(der_len),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der_sig);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace tessara::testing
