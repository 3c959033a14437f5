/*
 * Checks the tokens issued for a device by comparing their decoded text byte for byte. Each token
 * is split at its dots and decoded, then passed whole to the claims decoder with the right secret
 * and a wrong one. A last loop gathers many tokens to see which base64 alphabet they use.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/jwt.h"

namespace tessara::server {
namespace {

constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string part(const std::string& token, int index) {
  std::size_t start = 0;
  // The token needs at least index dots. For "a.b.c" and index 1, start becomes 2 and end 3, which
  // selects "b".
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  const auto end = token.find('.', start);
  return *base64url_decode(token.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

TEST(DeviceToken, PayloadBytesAndUrlSafeParts) {
  const struct {
    std::string name;
    std::string device;
  } cases[] = {{"Android device", "6f1c2a4e-0b7d-4c1e-9a3f-2d5e8b7c6a10"}, {"", "d"}, {"?>?~~~", "dev \"q\""}};
  for (const auto& c : cases) {
    const std::string token = issue_device_token(c.device, c.name, kSecret);
    EXPECT_EQ(part(token, 0), R"({"typ":"JWT","alg":"HS256"})");
    // In the payload the bytes "?> of the third name form one base64 group ending in value 62,
    // which must appear as '-' and not '+'.
    const std::string name_json = c.name == "Android device" ? "\"Android device\"" : c.name.empty() ? "\"\"" : "\"?>?~~~\"";
    const std::string device_json = c.device == "dev \"q\"" ? R"("dev \"q\"")" : "\"" + c.device + "\"";
    EXPECT_EQ(part(token, 1), R"({"user_id":0,"username":)" + name_json +
                                  R"(,"access_level":"local_network","can_write":true,"scope":null,"device_id":)" +
                                  device_json + "}");
    EXPECT_EQ(token.find_first_of("=+/"), std::string::npos) << token;
    const Claims claims = decode_jwt_claims(token, kSecret);
    EXPECT_EQ(claims, (Claims{0, c.name, "local_network", true, std::nullopt, std::nullopt, c.device}));
    // One extra character makes a different key, so the same token must fail its signature check.
    EXPECT_FALSE(try_decode_jwt_claims(token, std::string(kSecret) + "0"));
  }
  // Over a few tokens both url-safe characters turn up where standard base64 would put "+" and "/".
  std::string all;
  for (char c = 'a'; c <= 'z'; ++c) all += issue_device_token(std::string(1, c), "Phone", kSecret);
  EXPECT_NE(all.find('-'), std::string::npos);
  EXPECT_NE(all.find('_'), std::string::npos);
}

}  // namespace
}  // namespace tessara::server
