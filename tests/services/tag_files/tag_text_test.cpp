// The tag text format in both directions: sets read from bytes, texts written from sets, the
// limits with their messages, and a round trip of random sets.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/tag_files/tag_text.h"

namespace tessara::services::tag_files {
namespace {

// Drives the tag text reader and writer through tables of cases, then feeds the writer's output
// back to the reader. Each table row holds an input, the expected value and the expected error,
// where an empty error means success. A refused input must also give an empty value, so neither
// direction hands out a partial result. The random test at the end ties both together: a set that
// can be written must read back equal.
struct ReadCase {
  std::string name;
  std::string bytes;
  TagSet tags;
  std::string error;
};

TEST(TagText, ReadsSetsAndRefusesWithTheFirstProblem) {
  const std::string name1024(1024, 'n');
  // 20,000 items naming 10,000 distinct tags (appended piece by piece: GCC 12 warns wrongly on
  // "t" + std::to_string(i)).
  std::string many;
  TagSet many_tags;
  // The second round repeats the names of the first, so the text has 20,000 items while the set
  // stays at 10,000. This shows that the tag limit counts distinct names and not items.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 10000; ++i) {
      std::string tag = "t";
      tag += std::to_string(i);
      many += tag;
      many += ',';
      many_tags.insert(tag);
    }
  }
  // Literals are split after some hex escapes because a following a or b would be read as another
  // hex digit. The large text ends in a comma, so appending "extra" makes a new name, number
  // 10,001. The size limit is checked on the raw bytes: 1,048,576 commas pass and give an empty
  // set, one more is refused although it names no tag.
  const std::vector<ReadCase> cases = {
      {"repeats and blanks", "cat, dog,, cat \n", {"cat", "dog"}, ""},
      {"underscore, blank and case stay", "red_hair, red hair,Cat,cat", {"Cat", "cat", "red hair", "red_hair"}, ""},
      {"empty file", "", {}, ""},
      {"only separators", ", ,\t", {}, ""},
      {"Unicode blanks trimmed", "\xE3\x80\x80" "a\xC2\xA0,\xE2\x80\xA8", {"a"}, ""},
      {"line feed inside a name", "a\nb", {}, "Tags may not contain control characters"},
      {"line feed after a comma", "a,\nb", {"a", "b"}, ""},
      {"U+0085 at an end is trimmed", "\xC2\x85" "a\xC2\x85", {"a"}, ""},
      {"U+0085 inside is refused", "a\xC2\x85" "b", {}, "Tags may not contain control characters"},
      {"DEL inside is refused", "a\x7F" "b", {}, "Tags may not contain control characters"},
      {"a byte-order mark stays in the first name", "\xEF\xBB\xBF" "a, b", {"\xEF\xBB\xBF" "a", "b"}, ""},
      {"1,024-byte name", name1024 + ",x", {name1024, "x"}, ""},
      {"1,025-byte name", name1024 + "n", {}, "Tag exceeds the 1024-byte limit"},
      {"control character checked before length", name1024 + "\t" + "x", {}, "Tags may not contain control characters"},
      {"20,000 items naming 10,000", many, many_tags, ""},
      {"10,001st distinct name", many + "extra", {}, "Sidecar exceeds the 10000-tag limit"},
      {"over 1,048,576 bytes", std::string(1048577, ','), {}, "Sidecar exceeds the 1048576-byte limit"},
      {"exactly 1,048,576 bytes", std::string(1048576, ','), {}, ""},
      {"a stray 0xFF", "a, \xFF", {}, "Sidecar is not valid UTF-8"},
      {"an overlong form", "\xC0\xAF", {}, "Sidecar is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    ParsedTags got = parse_tag_text(c.bytes);
    EXPECT_EQ(got.error, c.error) << c.name;
    // The set is compared for refused inputs too, where it must be empty even if valid names came
    // before the bad one, as in "a, \xFF".
    EXPECT_EQ(got.tags, c.tags) << c.name;
  }
}

struct WriteCase {
  std::string name;
  TagSet tags;
  std::string text;
  std::string error;
};

TEST(TagText, WritesSortedLinesAndRefusesUnrepresentableNames) {
  const std::string prefix = "Tag cannot be represented in WD14 text format: ";
  TagSet big;  // 1,100 names of 1,000 bytes: well over 1 MiB of text
  // Each name is 4 digits plus 996 letters, below the limit for one name, so only the total can
  // fail. With separators and the final line feed the text would have 1,102,199 bytes.
  for (int i = 0; i < 1100; ++i) big.insert(std::to_string(1000 + i) + std::string(996, 'x'));
  // Refused names are quoted in the message with control characters and odd blanks escaped. The
  // name with the NUL is built with its length, 9 bytes, because a plain literal would end at the
  // NUL. An empty set gives an empty text without the line feed that ends the others.
  const std::vector<WriteCase> cases = {
      {"sorted with comma and blank", {"b", "a", "long hair"}, "a, b, long hair\n", ""},
      {"empty set, empty file", {}, "", ""},
      {"comma inside", {"a,b"}, "", prefix + R"("a,b")"},
      {"leading blank", {" a"}, "", prefix + R"(" a")"},
      {"trailing ideographic space", {"a\xE3\x80\x80"}, "", prefix + R"("a\u{3000}")"},
      {"empty name", {""}, "", prefix + R"("")"},
      {"tab inside", {"a\tb"}, "", prefix + R"("a\tb")"},
      {"quotes, backslash, NUL, CR, LF and C1", {std::string("q\"\\\0\r\n\xC2\x85z", 9)}, "",
       prefix + R"("q\"\\\0\r\n\u{85}z")"},
      {"first failing name in ascending order wins", {"b\tb", "a,a"}, "", prefix + R"("a,a")"},
      {"1,024 bytes pass", {std::string(1024, 'x')}, std::string(1024, 'x') + "\n", ""},
      {"1,025 bytes", {std::string(1025, 'x')}, "", "Tag exceeds the 1024-byte export limit"},
      {"over 1,048,576 bytes of text", big, "", "Serialized tags exceed the 1048576-byte export limit"},
  };
  for (const auto& c : cases) {
    ExportText got = export_tag_text(c.tags);
    EXPECT_EQ(got.error, c.error) << c.name;
    EXPECT_EQ(got.text, c.text) << c.name;
  }
}

TEST(TagText, RandomSetsReadBackUnchanged) {
  // Letters, blanks and underscores inside names, multi-byte characters, a BOM.
  const std::vector<std::string> pieces = {"a", "Z", "_", " ", "-", "(", "\xC3\xA4", "\xE6\x97\xA5",
                                           "\xF0\x9F\x98\x80", "\xEF\xBB\xBF", "\"", "\\", "0"};
  // A fixed seed, used with plain remainders and no library distribution, gives the same sets on
  // each run and platform, so a failure can be repeated.
  std::mt19937 rng(53);
  for (int round = 0; round < 200; ++round) {
    TagSet tags;
    // From 0 to 39 names, so the empty set can come up as well.
    const int count = static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) {
      std::string name;
      const int len = 1 + static_cast<int>(rng() % 12);
      for (int k = 0; k < len; ++k) name += pieces[rng() % pieces.size()];
      while (!name.empty() && name.front() == ' ') name.erase(0, 1);
      while (!name.empty() && name.back() == ' ') name.pop_back();
      // A name made of blanks only has nothing left after trimming, and the writer refuses empty
      // names. The ASCII blank is the only piece that the reader would trim at the ends.
      if (!name.empty()) tags.insert(name);
    }
    ExportText written = export_tag_text(tags);
    ASSERT_TRUE(written.ok()) << written.error;
    ParsedTags read = parse_tag_text(written.text);
    ASSERT_TRUE(read.ok()) << read.error;
    EXPECT_EQ(read.tags, tags);
  }
}

}  // namespace
}  // namespace tessara::services::tag_files
