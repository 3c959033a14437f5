#include "services/library/natural_sort.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessara::services {
namespace {

using core::Json;

Json named(const std::string& name) { return Json{{"name", name}}; }

std::vector<std::string> natural_sort_names_of(const std::vector<Json>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.emplace_back(directory_row_name(r));
  return out;
}

std::vector<std::string> natural_sort_sorted(std::vector<std::string> names) {
  std::vector<Json> rows;
  for (const auto& n : names) rows.push_back(named(n));
  sort_directories_by_name(rows);
  return natural_sort_names_of(rows);
}

TEST(NaturalSort, OrdersNamesNaturally) {
  struct Case {
    std::vector<std::string> input;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"Set 2", "set 10", "Set 1"}, {"Set 1", "Set 2", "set 10"}},
      {{"img10", "img9", "Img2"}, {"Img2", "img9", "img10"}},
      // Equal keys keep their input order.
      {{"apple", "Apple", "APPLE"}, {"apple", "Apple", "APPLE"}},
      {{"a01b", "a1b"}, {"a01b", "a1b"}},
      // Text before numbers; the empty name before everything.
      {{"1 album", "zebra", ""}, {"", "zebra", "1 album"}},
      {{"abc1", "abc"}, {"abc", "abc1"}},
      // "x" is a prefix of "x " and so comes first.
      {{"x 2", "x10"}, {"x10", "x 2"}},
      // Full-width digits are text: after "a" + ASCII digits, since the run "a１" is longer than "a".
      {{"a\xEF\xBC\x91", "a2"}, {"a2", "a\xEF\xBC\x91"}},
  };
  for (const auto& c : cases) EXPECT_EQ(natural_sort_sorted(c.input), c.expected) << c.input.front();
}

TEST(NaturalSort, DigitRunsTooLargeCountAsZero) {
  const std::string nines(24, '9');
  EXPECT_EQ(natural_sort_key("a" + nines), natural_sort_key("a0"));
  EXPECT_EQ(natural_sort_key("a18446744073709551616"), natural_sort_key("a0"));  // 2^64
  EXPECT_EQ(natural_sort_key("a18446744073709551615"),
            (NaturalKey{std::string("a"), std::uint64_t{18446744073709551615ULL}}));
}

TEST(NaturalSort, LowerCasesWithTheFullUnicodeMapping) {
  // Final sigma at the end of a word; U+0130 becomes "i" + combining dot above.
  EXPECT_EQ(natural_sort_key("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 3"),
            (NaturalKey{std::string("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 "), std::uint64_t{3}}));
  EXPECT_EQ(natural_sort_key("\xC4\xB0"), (NaturalKey{std::string("i\xCC\x87")}));
  EXPECT_TRUE(natural_sort_key("").empty());
}

TEST(NaturalSort, RowsWithoutUsableNamesSortFirstInTheirOrder) {
  std::vector<Json> rows = {named("b"), Json{{"tag", 1}, {"name", nullptr}}, Json{{"tag", 2}, {"name", 5}},
                            Json{{"tag", 3}}, Json{{"tag", 4}, {"name", ""}}, Json::array()};
  sort_directories_by_name(rows);
  ASSERT_EQ(rows.size(), 6u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rows[i]["tag"], i + 1);
  EXPECT_TRUE(rows[4].is_array());
  EXPECT_EQ(directory_row_name(rows[5]), "b");
  EXPECT_TRUE(compare_directory_names(Json{{"name", nullptr}}, named("a")));
  EXPECT_FALSE(compare_directory_names(named("a"), Json::array()));
}

}  // namespace
}  // namespace tessara::services
