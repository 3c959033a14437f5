/*
 * Checks P-256 signing, key import and signature verification, plus the strict Base64 reading that
 * key texts go through. Signatures are compared with published vectors and also handed to a
 * separate verifier, so signer and verifier cannot simply agree on the same mistake. The remaining
 * tests feed in scalars, keys, signatures and texts that are slightly wrong and expect a refusal.
 */
#include "core/ecdsa_p256.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base64.h"
#include "support/pairing_keys.h"

namespace tessara::core {
namespace {

// Turns each pair of hex digits into one byte; a single digit left at the end is dropped.
std::string p256_unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// RFC 6979 appendix A.2.5: P-256 with SHA-256.
constexpr std::string_view kRfcScalar = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
constexpr std::string_view kRfcPublicX = "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6";
constexpr std::string_view kRfcPublicY = "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";

TEST(P256Signing, MatchesTheRfc6979Vectors) {
  auto key = P256SigningKey::from_scalar(p256_unhex(kRfcScalar));
  ASSERT_TRUE(key);
  // 0x04 marks an uncompressed point: the marker, then X and Y of 32 bytes each, 65 bytes in all.
  std::string point(1, '\x04');
  point += p256_unhex(kRfcPublicX);
  point += p256_unhex(kRfcPublicY);
  EXPECT_EQ(key->public_point(), point);
  struct Case {
    std::string_view message, r, s;
  };
  for (const Case& c : {Case{"sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
                             "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
                        Case{"test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
                             "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"}}) {
    const std::string sig = key->sign(c.message);
    // An exact comparison works because RFC 6979 derives the nonce from the key and the message
    // instead of drawing it at random. The signature is r followed by s, 32 bytes each, not a DER
    // structure.
    EXPECT_EQ(sig, p256_unhex(c.r) + p256_unhex(c.s)) << c.message;
    const std::string spki = base64_encode_padded(key->public_spki_der());
    EXPECT_TRUE(testing::openssl_verifies(spki, c.message, sig)) << c.message;
  }
}

TEST(P256Signing, RefusesScalarsOutsideTheGroup) {
  // The order n of the group. A private scalar must lie between 1 and n - 1, so zero and n are
  // refused and n - 1 is the largest accepted.
  const std::string order = p256_unhex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  std::string below = order;
  // The last byte is 0x51, so taking one away needs no borrow from the bytes before it.
  below.back() = static_cast<char>(below.back() - 1);
  EXPECT_FALSE(P256SigningKey::from_scalar(std::string(32, '\0')));
  EXPECT_FALSE(P256SigningKey::from_scalar(order));
  EXPECT_FALSE(P256SigningKey::from_scalar(std::string(31, '\x01')));
  EXPECT_TRUE(P256SigningKey::from_scalar(below));
}

TEST(P256Signing, GeneratedKeysSignVerifiablyAndPublishA124CharacterSpki) {
  auto key = P256SigningKey::generate();
  const std::string spki = base64_encode_padded(key.public_spki_der());
  // The DER form of such a key is 91 bytes, which makes 31 groups of three with the last one
  // padded, and 31 * 4 = 124 characters.
  EXPECT_EQ(spki.size(), 124u);
  const std::string sig = key.sign("proof text");
  EXPECT_EQ(sig, key.sign("proof text"));
  EXPECT_TRUE(testing::openssl_verifies(spki, "proof text", sig));

  auto pub = P256PublicKey::from_spki_der(key.public_spki_der());
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->verify("proof text", sig), P256Verdict::Valid);
  // A well-formed signature that does not match the message is Invalid. The cases after it are
  // Malformed because they cannot be signatures at all: 63 bytes long, r equal to zero, or s above
  // the group order.
  EXPECT_EQ(pub->verify("proof text!", sig), P256Verdict::Invalid);
  EXPECT_EQ(pub->verify("proof text", sig.substr(0, 63)), P256Verdict::Malformed);
  EXPECT_EQ(pub->verify("proof text", std::string(32, '\0') + sig.substr(32)), P256Verdict::Malformed);
  EXPECT_EQ(pub->verify("proof text", sig.substr(0, 32) + std::string(32, '\xff')), P256Verdict::Malformed);
}

TEST(P256PublicKeys, AcceptOnlyNamedCurveP256WithAPointOnTheCurve) {
  auto key = P256SigningKey::generate();
  const std::string good = key.public_spki_der();
  EXPECT_TRUE(P256PublicKey::from_spki_der(good));
  EXPECT_TRUE(P256PublicKey::from_spki_der(*base64_decode_padded(testing::p256_spki_text())));

  // The encoding ends with Y, so this changes Y's lowest bit. The structure stays correct and only
  // the check against the curve equation can refuse the key.
  std::string off_curve = good;
  off_curve.back() = static_cast<char>(off_curve.back() ^ 1);
  EXPECT_FALSE(P256PublicKey::from_spki_der(off_curve));
  // The input must be used up exactly: one byte too many is refused just like one byte missing.
  EXPECT_FALSE(P256PublicKey::from_spki_der(good + std::string(1, '\0')));
  EXPECT_FALSE(P256PublicKey::from_spki_der(good.substr(0, good.size() - 1)));
  EXPECT_FALSE(P256PublicKey::from_spki_der(*base64_decode_padded(testing::rsa_spki_text(1024))));
}

TEST(Base64Padded, DecodesOnlyTheCanonicalText) {
  for (std::string_view bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar"})
    EXPECT_EQ(base64_decode_padded(base64_encode_padded(bytes)), std::string(bytes)) << bytes;
  EXPECT_EQ(base64_encode_padded("fo"), "Zm8=");
  struct Case {
    std::string_view text;
    const char* why;
  };
  // Take "Zm9=": '9' is 61, binary 111101, and with one pad the two lowest bits belong to no byte.
  // They must be zero, as in "Zm8=" where '8' is 60. Otherwise several texts would decode to the
  // same bytes.
  for (const Case& c : {Case{"Zm8", "padding missing"}, Case{"Zm8==", "too much padding"},
                        Case{"Zm9=", "leftover bits"}, Case{"Zg=A", "padding inside"},
                        Case{"Zm9v\nYmFy", "line break"}, Case{"Zm 8=", "blank"}, Case{"Zm-_", "url alphabet"},
                        Case{"Z===", "three pads"}, Case{"====", "only padding"}})
    EXPECT_FALSE(base64_decode_padded(c.text)) << c.why;
}

}  // namespace
}  // namespace tessara::core
