/*
 * Checks the text helpers on literal inputs: replacing broken UTF-8, trimming Unicode white space
 * and parsing numbers. Non-ASCII input is written as byte escapes, so the cases do not depend on
 * the encoding of the source.
 */
#include "services/metadata/text_decode.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace tessara::services {
namespace {

TEST(TextDecode, LossyUtf8ReplacesEachMaximalInvalidSequence) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                      // a cut-off sequence is one replacement
      {"\xE2\x82" "A", r + "A"},
      {"\xED\xA0\x80", r + r + r},           // a surrogate: each byte on its own
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", r + r},                   // overlong form
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(from_utf8_lossy(in), out);
    // The same table serves the validity check: text is valid exactly when the lossy conversion
    // leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
}

TEST(TextDecode, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode(" \t\n a b \r\n"), "a b");
  EXPECT_EQ(trim_unicode("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP and ideographic space
  EXPECT_EQ(trim_unicode("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode("   "), "");
  EXPECT_EQ(trim_unicode_start("  a "), "a ");
}

TEST(TextDecode, NumbersUseTheStrictDecimalForm) {
  EXPECT_EQ(parse_f64("12.345000"), 12.345);
  EXPECT_EQ(parse_f64("+5"), 5.0);
  EXPECT_EQ(parse_f64("-30"), -30.0);
  EXPECT_EQ(parse_f64("1e3"), 1000.0);
  EXPECT_EQ(parse_f64(".5"), 0.5);
  EXPECT_EQ(parse_f64("5."), 5.0);
  EXPECT_TRUE(std::isinf(*parse_f64("inf")));
  EXPECT_TRUE(std::isnan(*parse_f64("NaN")));
  // A number too large for a double gives infinity, not a failed parse.
  EXPECT_TRUE(std::isinf(*parse_f64("1e400")));
  // strtod accepts several of these, such as leading space, hex and nan(1), so it could not
  // replace the parser without extra checks.
  for (const char* bad : {"", " 1", "1 ", "abc", "1e", "--1", "+-1", "0x10", "1,5", "nan(1)", "."})
    EXPECT_FALSE(parse_f64(bad).has_value()) << bad;

  EXPECT_EQ(parse_i32("+20"), 20);
  EXPECT_EQ(parse_i32("-2147483648"), INT32_MIN);
  // One above INT32_MAX: overflow gives no value and is not clamped.
  EXPECT_FALSE(parse_i32("2147483648").has_value());
  EXPECT_FALSE(parse_i32("20.0").has_value());
  EXPECT_FALSE(parse_i32("-").has_value());
}

}  // namespace
}  // namespace tessara::services
