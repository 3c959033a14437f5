/*
 * Checks the text helpers through literal tables and exact strings: cutting by code point, percent
 * encoding by byte, finding the local IPv4 address and making random ids. The cases are
 * independent and share no state.
 */
#include "core/text.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace tessara::core {
namespace {

TEST(TruncateChars, CutsWholeCodePoints) {
  struct Case {
    const char* text;
    std::size_t n;
    const char* expected;
  };
  const Case cases[] = {
      {"aäbc", 3, "aäb"},   // four bytes: ä is taken whole
      {"aäbc", 2, "aä"},
      {"aäbc", 1, "a"},
      {"aäbc", 0, ""},
      {"aäbc", 4, "aäbc"},
      {"aäbc", 100, "aäbc"},
      {"", 3, ""},
      {"😀x", 1, "😀"},      // four-byte scalar
      {"日本語", 2, "日本"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.text, c.n), c.expected) << c.text << " " << c.n;
}

TEST(PercentEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
  // Encoding works on bytes, not characters: ü is C3 BC in UTF-8 and becomes two escapes.
  EXPECT_EQ(percent_encode("a b/ü~"), "a%20b%2F%C3%BC~");
  EXPECT_EQ(percent_encode("-._~+%*"), "-._~%2B%25%2A");
  EXPECT_EQ(percent_encode("AZaz09"), "AZaz09");
  // The length is given because the text starts with a NUL, where a plain C string would end.
  EXPECT_EQ(percent_encode(std::string("\0?#\xff", 4)), "%00%3F%23%FF");
  EXPECT_EQ(percent_encode(""), "");
}

TEST(LanIp, AddressOfTheRouteTowardsTheProbeTarget) {
  // Only loopback targets: a UDP connect sends nothing, it only picks the route.
  EXPECT_EQ(lan_ip("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(lan_ip("127.0.0.1", 9), "127.0.0.1");
  EXPECT_EQ(lan_ip("not an address"), std::nullopt);
  EXPECT_EQ(lan_ip("::1"), std::nullopt);            // IPv4 only
  EXPECT_EQ(lan_ip("255.255.255.255"), std::nullopt);  // the kernel refuses a broadcast route
}

TEST(UuidV4, LowerCaseHyphenatedVersion4) {
  // The fixed 4 is the version digit, and [89ab] holds the two variant bits.
  std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // A repeated id would collapse in the set and make it smaller than 64.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace tessara::core
