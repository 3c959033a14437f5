// Bearer tokens: what the writer produces byte for byte, and every way the reader refuses a token.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/app_error.h"
#include "server/jwt.h"

namespace tessara::server {
namespace {

// Pins both halves of the bearer token code with tokens the test signs itself through OpenSSL. The
// forge helper joins header, payload and signature, so a test can change one part and keep the
// signature valid, or sign with another key or digest. Expiry is judged against the fixed time
// passed to the reader, so those results don't depend on the clock. The helpers rely on the
// base64url functions, which the first test checks against fixed strings.
constexpr const char* kJwtSecret = "0f1ea523e31d01c0254141b42fe3715125d047544f0ceb58c39d1500dff5a33a";
constexpr std::int64_t kNow = 1'700'000'000;

// Returns the raw digest rather than hex. HMAC sets len, 32 for SHA-256 and 64 for SHA-512, and
// the string is built with that length because a digest can contain zero bytes.
std::string mac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// A token assembled by hand, so tests can sign what the writer never would.
std::string forge(std::string_view header_json, std::string_view payload_json, std::string_view key = kJwtSecret,
                  const EVP_MD* md = EVP_sha256()) {
  // The signature covers the encoded text of both parts and the dot between them, not the JSON, so
  // the same string is signed and then sent.
  std::string input = base64url_encode(header_json) + "." + base64url_encode(payload_json);
  return input + "." + base64url_encode(mac(md, key, input));
}

constexpr const char* kHs256 = R"({"typ":"JWT","alg":"HS256"})";

// Needs a token with two dots and a decodable payload, because the optional is dereferenced
// unchecked. In "aa.bb.cc" the dots are at 2 and 5, so substr(3, 2) gives "bb".
std::string payload_part(const std::string& token) {
  auto a = token.find('.');
  auto b = token.find('.', a + 1);
  return *base64url_decode(token.substr(a + 1, b - a - 1));
}

// "Zg" is the one spelling of "f": its last character carries two data bits and four zero bits.
// "Zh" sets the lowest of those four, so it is refused instead of becoming a second spelling of
// the same byte.
TEST(Base64Url, EncodesWithoutPaddingAndDecodesStrictly) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  // The explicit lengths keep the zero bytes, which a plain C string would cut off. The bytes fb
  // ff bf split into 62, 63, 62, 63, which covers both characters special to the URL alphabet.
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg"}, Case{"fo", "Zm8"}, Case{"foo", "Zm9v"},
                        Case{std::string("\xfb\xff\xbf", 3), "-_-_"}, Case{std::string("\0\0", 2), "AAA"}}) {
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    EXPECT_EQ(base64url_decode(c.text), c.bytes) << c.text;
  }
  // Padding, the standard alphabet, an impossible length and stray low bits each have no decoding.
  for (const char* bad : {"Zg==", "Zm8=", "+/+/", "Z", "Zh", "Zm9", "Zm 9v", "Zm9v."})
    EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
}

TEST(EncodeAccessToken, WritesHeaderAndClaimsInTheirFixedOrder) {
  Claims device{0, "", "local_network", true, std::nullopt, std::nullopt, "dev-1"};
  std::string token = encode_access_token(JwtHeader{}, device, HmacKey::from_secret(kJwtSecret));
  EXPECT_EQ(token.substr(0, token.find('.')), base64url_encode(R"({"typ":"JWT","alg":"HS256"})"));
  // An unset exp is left out of the payload, while an unset scope or device_id is written as null.
  EXPECT_EQ(payload_part(token),
            R"({"user_id":0,"username":"","access_level":"local_network","can_write":true,"scope":null,"device_id":"dev-1"})");
  EXPECT_EQ(token.find('='), std::string::npos);
  EXPECT_EQ(try_decode_jwt_claims(token, kJwtSecret, kNow), device);

  // Negative numbers must keep their sign in the payload. This token is only compared as text,
  // since its expiry is long past at kNow.
  Claims media{-7, "ana", "public", false, -5, "media", std::nullopt};
  std::string t2 = encode_access_token(JwtHeader{}, media, HmacKey::from_secret(kJwtSecret));
  EXPECT_EQ(payload_part(t2),
            R"({"user_id":-7,"username":"ana","access_level":"public","can_write":false,"exp":-5,"scope":"media","device_id":null})");
  // Exactly what a hand-made token of the same bytes is.
  EXPECT_EQ(t2, forge(kHs256, payload_part(t2)));

  JwtHeader rsa;
  rsa.alg = "RS256";
  try {
    encode_access_token(rsa, media, HmacKey::from_secret(kJwtSecret));
    FAIL() << "no error";
  } catch (const JwtError& e) {
    EXPECT_STREQ(e.what(), "InvalidAlgorithm");
  }
}

TEST(DecodeJwtClaims, ExpiryHasSixtySecondsOfLeewayAndIsOptional) {
  auto with_exp = [](std::int64_t exp) {
    return encode_access_token(JwtHeader{}, Claims{1, "a", "public", true, exp, {}, {}}, HmacKey::from_secret(kJwtSecret));
  };
  // The last accepted second is exp + 60 == now: 1699999940 still passes and 1699999939 does not.
  EXPECT_TRUE(try_decode_jwt_claims(with_exp(kNow - 59), kJwtSecret, kNow));
  EXPECT_TRUE(try_decode_jwt_claims(with_exp(kNow - 60), kJwtSecret, kNow));
  EXPECT_FALSE(try_decode_jwt_claims(with_exp(kNow - 61), kJwtSecret, kNow));
  // A negative expiry is simply long past. Read as an unsigned number it would lie far in the
  // future and be accepted.
  EXPECT_FALSE(try_decode_jwt_claims(with_exp(-1), kJwtSecret, kNow));
  EXPECT_TRUE(try_decode_jwt_claims(forge(kHs256, R"({"user_id":1,"username":"a","access_level":"public","can_write":true})"),
                                    kJwtSecret, kNow));
  auto null_exp = try_decode_jwt_claims(
      forge(kHs256, R"({"user_id":1,"username":"a","access_level":"public","can_write":true,"exp":null})"), kJwtSecret, kNow);
  ASSERT_TRUE(null_exp);
  EXPECT_EQ(null_exp->exp, std::nullopt);
}

TEST(DecodeJwtClaims, ReadsPayloadMembersStrictly) {
  const std::string base = R"("user_id":3,"username":"u","access_level":"local_network")";
  struct Case {
    std::string payload;
    bool accepted;
  };
  // Unknown members, and even an nbf in the future, are ignored, but an aud of either form is
  // refused. Integers must be written as integers: 3.0 fails although it is whole, and
  // 9223372036854775808 is one above the largest 64-bit signed value.
  const Case cases[] = {
      {"{" + base + R"(,"can_write":false,"scope":null,"device_id":null,"extra":[1,{"x":2}],"iss":"me","nbf":99999999999})", true},
      {"{" + base + R"(,"can_write":true,"scope":"media","device_id":"d"})", true},
      {"{" + base + "}", false},                                             // no can_write
      {"{" + base + R"(,"can_write":"true"})", false},                       // string for a boolean
      {R"({"user_id":3.5,"username":"u","access_level":"public","can_write":true})", false},
      {R"({"user_id":3.0,"username":"u","access_level":"public","can_write":true})", false},
      {R"({"user_id":9223372036854775808,"username":"u","access_level":"public","can_write":true})", false},
      {R"({"user_id":"3","username":"u","access_level":"public","can_write":true})", false},
      {R"({"user_id":3,"username":null,"access_level":"public","can_write":true})", false},
      {"{" + base + R"(,"can_write":true,"exp":"17"})", false},
      {"{" + base + R"(,"can_write":true,"exp":1.7e12})", false},
      {"{" + base + R"(,"can_write":true,"scope":5})", false},
      {"{" + base + R"(,"can_write":true,"aud":"app"})", false},
      {"{" + base + R"(,"can_write":true,"aud":["a","b"]})", false},
      {"{" + base + R"(,"can_write":true,"user_id":4})", false},                  // repeated member
      {"{" + base + R"(,"can_write":true,"extra":{"k":1,"k":2}})", false},        // repeated deeper down
      {R"([1,2])", false},
      {R"("text")", false},
      {R"({"user_id":3,)", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(try_decode_jwt_claims(forge(kHs256, c.payload), kJwtSecret, kNow).has_value(), c.accepted) << c.payload;

  // Depends on the first row staying an accepted one with explicit nulls and unknown members, none
  // of which may leave a trace in the claims.
  auto full = try_decode_jwt_claims(forge(kHs256, cases[0].payload), kJwtSecret, kNow);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (Claims{3, "u", "local_network", false, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(DecodeJwtClaims, RefusesOtherAlgorithmsKeysAndShapes) {
  const std::string payload = R"({"user_id":1,"username":"a","access_level":"public","can_write":true})";
  // The control: this token passes, so each refusal below comes from what its row changes.
  const std::string good = forge(kHs256, payload);
  ASSERT_TRUE(try_decode_jwt_claims(good, kJwtSecret, kNow));

  // The 32 bytes the hex text spells are not the key: the text itself is.
  std::string raw_key;
  for (std::size_t i = 0; i < 64; i += 2) raw_key += static_cast<char>(std::stoi(std::string(kJwtSecret + i, 2), nullptr, 16));
  const std::string header_only = base64url_encode(kHs256) + "." + base64url_encode(payload);
  // The trailing dot leaves an empty third part, so this is refused for its algorithm or signature
  // and not for its number of parts.
  std::string no_sig_none = base64url_encode(R"({"typ":"JWT","alg":"none"})") + "." + base64url_encode(payload) + ".";

  struct Case {
    const char* what;
    std::string token;
  };
  // The first row is signed correctly with SHA-512 and the right secret, and is still refused: the
  // header cannot choose the algorithm. A SHA-256 signature has 43 characters, so cutting two
  // leaves 41, a length base64url cannot have.
  const Case refused[] = {
      {"HS512", forge(R"({"typ":"JWT","alg":"HS512"})", payload, kJwtSecret, EVP_sha512())},
      {"HS512 header, HS256 signature", forge(R"({"typ":"JWT","alg":"HS512"})", payload)},
      {"alg none", no_sig_none},
      {"alg none with a signature", forge(R"({"typ":"JWT","alg":"none"})", payload)},
      {"no alg", forge(R"({"typ":"JWT"})", payload)},
      {"alg repeated", forge(R"({"alg":"HS256","alg":"HS256"})", payload)},
      {"header not an object", forge(R"(["HS256"])", payload)},
      {"raw 32-byte key", forge(kHs256, payload, raw_key)},
      {"other secret", forge(kHs256, payload, std::string(kJwtSecret).replace(0, 1, "1"))},
      {"two parts", header_only},
      {"four parts", good + ".x"},
      {"padded signature", good + "="},
      {"bad signature text", header_only + ".!!!"},
      {"signature cut short", good.substr(0, good.size() - 2)},
      {"empty", ""},
  };
  for (const auto& c : refused) EXPECT_FALSE(try_decode_jwt_claims(c.token, kJwtSecret, kNow)) << c.what;

  try {
    // One more character makes the signature 44 long, which decodes to 33 bytes instead of 32. The
    // payload has no exp, so the clock plays no part in this call without a time.
    decode_jwt_claims(good + "x", kJwtSecret);
    FAIL() << "no error";
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.kind(), core::AppError::Kind::Unauthorized);
    EXPECT_EQ(e.message(), "Invalid or expired token");
  }
}

}  // namespace
}  // namespace tessara::server
