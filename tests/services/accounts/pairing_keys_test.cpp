/*
 * Checks what a device must present to be paired: a usable name, two public keys with a
 * fingerprint over both, and later a signature over a random challenge. The tests turn each thrown
 * AppError into its text, or text and status, and compare that with the published constants, so a
 * wrong reason fails as much as a wrong verdict. Inputs often carry more than one fault or are
 * built to differ from a valid one in a single point; together they pin the order of the checks as
 * well as their limits.
 */
#include "services/accounts/pairing_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "core/app_error.h"
#include "core/base64.h"
#include "support/pairing_keys.h"

namespace tessara::services {
namespace {

// The refusal text of a check, or "" when it passed.
template <class F>
std::string refusal_of(F&& f) {
  // Just AppError is caught; another exception type escapes and fails the test. Whatever the
  // reason, a refusal handled here must carry status 400.
  try {
    f();
    return "";
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.status(), 400);
    return e.message();
  }
}

TEST(DeviceName, TrimsUnicodeWhiteSpaceAndCountsScalarValues) {
  EXPECT_EQ(validate_device_name("  Office PC \t"), "Office PC");
  EXPECT_EQ(validate_device_name("\xE3\x80\x80" "Desk\xC2\xA0"), "Desk");  // ideographic and no-break spaces
  EXPECT_EQ(validate_device_name(std::string(80, 'a')), std::string(80, 'a'));
  std::string emoji80;
  // Shows that the limit of 80 counts characters: a limit on bytes would refuse these 320, and one
  // on UTF-16 units would see 160.
  for (int i = 0; i < 80; ++i) emoji80 += "\xF0\x9F\x98\x80";  // 80 characters outside the BMP, 320 bytes
  EXPECT_EQ(validate_device_name(" " + emoji80 + " "), emoji80);
  // The first three are empty once trimmed (the third is an em space and a newline); the last two
  // have 81 characters, in 81 and 324 bytes.
  for (const std::string& bad : {std::string(), std::string("   "), std::string("\xE2\x80\x83\n"),
                                 std::string(81, 'a'), emoji80 + "\xF0\x9F\x98\x80"})
    EXPECT_EQ(refusal_of([&] { validate_device_name(bad); }), kDeviceNameText) << bad.size();
}

TEST(PairingKeys, ValidationTable) {
  testing::DesktopKeys keys;
  const std::string& sig = keys.signing_spki();
  const std::string& enc = keys.encryption_spki();
  const auto fp = [](const std::string& s, const std::string& e) { return pairing_key_fingerprint(s, e); };
  EXPECT_EQ(keys.fingerprint(), fp(sig, enc));
  // 43 is what 32 bytes take in unpadded base64: ten groups of 3 bytes give 40 characters and the
  // remaining 2 bytes give 3.
  EXPECT_EQ(fp(sig, enc).size(), 43u);

  const std::string rsa1024 = testing::rsa_spki_text(1024);
  const std::string rsa4096_built = core::base64_encode_padded(testing::hand_built_rsa_spki_der({.bits = 4096}));
  const std::string rsa8192_built = core::base64_encode_padded(testing::hand_built_rsa_spki_der({.bits = 8192}));
  const std::string p256_other = testing::p256_spki_text();
  // A signing text of exactly 2048 bytes: canonical base64 that is not a key.
  const std::string sig2048 = core::base64_encode_padded(std::string(1536, 'k'));
  // 1536 bytes are 512 groups of 3, which become 512 * 4 = 2048 characters with no padding,
  // exactly the largest size allowed.
  ASSERT_EQ(sig2048.size(), 2048u);
  const std::string sig2049 = sig2048 + "A";
  // A 2048-bit key's DER needs no padding; a P-256 key's does, and the encoding is checked first.
  std::string unpadded = p256_other;
  // Guards the premise: without padding to strip, the "unpadded" case would hold canonical base64
  // and test something else.
  ASSERT_EQ(unpadded.back(), '=');
  while (unpadded.back() == '=') unpadded.pop_back();
  // Built piece by piece: GCC 12 misreads insert once inlined (-Wstringop-overflow).
  const std::string wrapped = enc.substr(0, 64) + "\n" + enc.substr(64);
  std::string url_alphabet = sig;
  // '-' belongs to the URL alphabet alone, so this one character makes the text invalid as
  // standard base64.
  url_alphabet[0] = '-';
  // Dereferences without a check, so it is meant for the valid key texts only.
  const auto decoded = [](const std::string& t) { return *core::base64_decode_padded(t); };

  struct Case {
    const char* name;
    std::string signing, encryption, fingerprint;
    std::string_view expected;  // "" = accepted
  };
  // The rows also fix the order of the checks. A signing text of 2049 bytes is refused for its
  // size although "%%%" is no base64 either, so size precedes encoding. Rows with an empty
  // fingerprint still report the encoding or key fault, so the fingerprint is compared after
  // those. The 1024-bit row carries a matching fingerprint, so its size is the only thing left to
  // refuse.
  const Case cases[] = {
      {"valid", sig, enc, fp(sig, enc), ""},
      {"signing 2048 bytes passes the size test", sig2048, enc, fp(sig2048, enc), kSigningKeyText},
      {"signing 2049 bytes", sig2049, "%%%", "", kKeyTooLargeText},
      {"encryption 4097 bytes", sig, std::string(4097, 'A'), "", kKeyTooLargeText},
      {"signing unpadded", sig.substr(0, sig.size() - 1), enc, "", kSigningEncodingText},
      {"signing url alphabet", url_alphabet, enc, "", kSigningEncodingText},
      {"rsa key as signing key", rsa1024, enc, "", kSigningKeyText},
      {"encryption unpadded", sig, unpadded, "", kEncryptionEncodingText},
      {"encryption with a line break", sig, wrapped, "", kEncryptionEncodingText},
      {"p-256 key as encryption key", sig, p256_other, "", kEncryptionKeyText},
      {"rsa 8192", sig, rsa8192_built, "", kEncryptionKeyText},
      {"rsa 1024", sig, rsa1024, fp(sig, rsa1024), kEncryptionKeySizeText},
      {"rsa 4096 hand built", sig, rsa4096_built, fp(sig, rsa4096_built), ""},
      {"fingerprint over decoded bytes", sig, enc, fp(decoded(sig), decoded(enc)), kFingerprintMismatchText},
      {"fingerprint of other order", sig, enc, fp(enc, sig), kFingerprintMismatchText},
      {"fingerprint empty", sig, enc, "", kFingerprintMismatchText},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal_of([&] { validate_pairing_keys(c.signing, c.encryption, c.fingerprint); }), c.expected)
        << c.name;
}

TEST(PairingKeys, RsaRulesBeyondSize) {
  testing::DesktopKeys keys;
  // Only the shape differs from an accepted 2048-bit key.
  ASSERT_EQ(refusal_of([&] {
              // The fingerprint is computed from the very text under test, here and in the loop
              // below, so it always matches and a refusal can come only from the key's shape.
              const std::string ok = core::base64_encode_padded(testing::hand_built_rsa_spki_der({}));
              validate_pairing_keys(keys.signing_spki(), ok, pairing_key_fingerprint(keys.signing_spki(), ok));
            }),
            "");
  struct Case {
    const char* name;
    testing::RsaDerShape shape;
  };
  // Exponents are raw big-endian bytes with an explicit length, since a zero byte would otherwise
  // end the string. 01 00 02 is 65538, an even number; 02 00 00 00 01 is 2^33 + 1, odd but too
  // large.
  const Case cases[] = {
      {"no NULL parameters", {.null_parameters = false}},
      {"even modulus", {.odd_modulus = false}},
      {"even exponent", {.exponent = std::string("\x01\x00\x02", 3)}},
      {"exponent 1", {.exponent = std::string("\x01", 1)}},
      {"exponent 2^33 + 1", {.exponent = std::string("\x02\x00\x00\x00\x01", 5)}},
  };
  for (const Case& c : cases) {
    const std::string text = core::base64_encode_padded(testing::hand_built_rsa_spki_der(c.shape));
    EXPECT_EQ(refusal_of([&] {
                validate_pairing_keys(keys.signing_spki(), text, pairing_key_fingerprint(keys.signing_spki(), text));
              }),
              kEncryptionKeyText)
        << c.name;
  }
}

TEST(PairingSecrets, AreFresh43CharacterUrlTexts) {
  const std::string a = random_pairing_secret();
  EXPECT_EQ(a.size(), 43u);
  // 43 characters that decode in the URL alphabet stand for 32 bytes.
  EXPECT_TRUE(core::base64_decode_unpadded(a, core::Base64Alphabet::Url));
  EXPECT_NE(a, random_pairing_secret());
}

}  // namespace
}  // namespace tessara::services

namespace tessara::services {
namespace {

TEST(PairingProof, RefusesEachFaultWithItsOwnAnswer) {
  testing::DesktopKeys keys;
  const std::string challenge = random_pairing_secret();
  const std::string good = keys.sign_raw(challenge);
  // Reports a pass as 200 with no text, so that accepted and refused proofs compare in the same
  // way. The challenge stays fixed; key and signature vary.
  const auto status_and_text = [&](std::string_view spki, std::string_view sig) -> std::pair<int, std::string> {
    try {
      verify_pairing_proof(spki, challenge, sig);
      return {200, ""};
    } catch (const core::AppError& e) {
      return {e.status(), e.message()};
    }
  };
  EXPECT_EQ(status_and_text(keys.signing_spki(), good), std::make_pair(200, std::string()));
  // Dropping the first character spoils the stored key's encoding, while the next row has a
  // well-formed key of the wrong kind. Both get the same answer.
  EXPECT_EQ(status_and_text(keys.signing_spki().substr(1), good), std::make_pair(400, std::string(kInvalidStoredKeyText)));
  EXPECT_EQ(status_and_text(testing::rsa_spki_text(1024), good), std::make_pair(400, std::string(kInvalidStoredKeyText)));
  EXPECT_EQ(status_and_text(keys.signing_spki(), good + "="), std::make_pair(400, std::string(kProofEncodingText)));
  // Right key and right challenge, but the signature is in DER form instead of raw: a malformed
  // proof, hence 400.
  EXPECT_EQ(status_and_text(keys.signing_spki(), keys.sign_der(challenge)),
            std::make_pair(400, std::string(kInvalidProofText)));
  // A well-formed signature over a different text. This is the one fault answered with 401,
  // because the proof could be read and did not hold.
  EXPECT_EQ(status_and_text(keys.signing_spki(), keys.sign_raw(challenge + ".")),
            std::make_pair(401, std::string(kProofFailedText)));
}

}  // namespace
}  // namespace tessara::services
