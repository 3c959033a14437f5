/*
 * Checks Base64 encoding with and without padding, in both alphabets, and decoding back. Fixed
 * vectors pin the exact text, then a sweep over lengths 0 to 300 compares the encoder that writes
 * into a caller's buffer with the one that returns a string.
 */
#include "core/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace tessara::core {
namespace {

TEST(Base64, EncodesEveryTailLengthInBothForms) {
  // RFC 4648's vectors: whole groups, and last groups of one and two bytes.
  const struct {
    const char* bytes;
    const char* padded;
    const char* unpadded;
  } cases[] = {{"", "", ""},           {"f", "Zg==", "Zg"},          {"fo", "Zm8=", "Zm8"},
               {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
               {"foobar", "Zm9vYmFy", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode_padded(c.bytes), c.padded) << c.bytes;
    EXPECT_EQ(base64_padded_size(std::string(c.bytes).size()), std::string(c.padded).size());
    EXPECT_EQ(base64_encode_unpadded(c.bytes, Base64Alphabet::Standard), c.unpadded) << c.bytes;
    EXPECT_EQ(base64_decode_padded(c.padded), c.bytes);
  }
  // The last two characters of each alphabet, and the bytes above 0x7F.
  EXPECT_EQ(base64_encode_unpadded("\xfb\xff\xbf", Base64Alphabet::Standard), "+/+/");
  // The bits of these three bytes split into the values 62, 63, 62, 63, the only two places where
  // the alphabets differ.
  EXPECT_EQ(base64_encode_unpadded("\xfb\xff\xbf", Base64Alphabet::Url), "-_-_");

  std::string bytes;
  // 37 is odd, so the low bytes of i * 37 run through all 256 values before repeating.
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i * 37));
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::string part = bytes.substr(0, n);
    // One '#' on each side of the output room shows a write before the start or past the end.
    std::string placed(base64_padded_size(n) + 2, '#');
    base64_encode_padded_to(part, placed.data() + 1);
    std::string expected = "#";
    expected += base64_encode_padded(part);
    expected += '#';
    EXPECT_EQ(placed, expected) << n;
    EXPECT_EQ(base64_decode_padded(placed.substr(1, placed.size() - 2)), part) << n;
  }
}

}  // namespace
}  // namespace tessara::core
