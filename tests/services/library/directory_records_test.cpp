/*
 * Checks three helpers for directory records by plain values, with no database: a percentage
 * rounded to one decimal, a display name taken from a path, and a filter over the flags of a JSON
 * record. Each test stands alone.
 */
#include "services/library/directory_records.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace tessara::services {
namespace {

TEST(DirectoryRecords, SharesHaveOneDecimal) {
  struct Case {
    std::int64_t count, total;
    double expected;
    const char* text;
  };
  // 1/16 is 6.25 percent and gives 6.3, so a half is rounded up. A total of zero or below gives
  // 0.0 instead of a division, and 3/2 shows that shares above 100 are not capped.
  const Case cases[] = {
      {1, 3, 33.3, "33.3"}, {2, 3, 66.7, "66.7"}, {5, 0, 0.0, "0.0"},   {1, 2, 50.0, "50.0"},
      {3, 2, 150.0, "150.0"}, {1, 8, 12.5, "12.5"}, {1, 16, 6.3, "6.3"}, {0, -1, 0.0, "0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(share_percent(c.count, c.total), c.expected) << c.count << "/" << c.total;
    EXPECT_EQ(core::dump_compact(core::Json(share_percent(c.count, c.total))), c.text);
  }
}

TEST(DirectoryRecords, FallbackNameIsTheLastComponentOrTheWholePath) {
  EXPECT_EQ(fallback_directory_name("/photos/2024"), "2024");
  EXPECT_EQ(fallback_directory_name("/photos/2024/"), "2024");
  EXPECT_EQ(fallback_directory_name("/"), "/");
  // A last component of \"..\" is no usable name, and neither is one with a byte that is not
  // UTF-8; both fall back to the whole path.
  EXPECT_EQ(fallback_directory_name("/photos/.."), "/photos/..");
  EXPECT_EQ(fallback_directory_name("/photos/bad\xFF"), "/photos/bad\xFF");
}

TEST(DirectoryRecords, FilterTestsTheFlagsOfTheRecord) {
  const core::Json record = {{"show_images", true}, {"show_videos", false}, {"show_music", true},
                             {"family_safe", false}, {"lan_visible", true}, {"public_access", false}};
  DirectoryFilter f;
  EXPECT_TRUE(f.keeps(record));
  f.media_type = DirectoryMediaType::Video;
  EXPECT_FALSE(f.keeps(record));
  f.media_type = DirectoryMediaType::Music;
  EXPECT_TRUE(f.keeps(record));
  // Conditions add up: the filter still asks for music from above, and the record must now pass
  // both.
  f.require_lan_visible = true;
  EXPECT_TRUE(f.keeps(record));
  f.require_public_access = true;
  EXPECT_FALSE(f.keeps(record));
  DirectoryFilter locked;
  // The lock turns this record away because its family_safe is false, although no other condition
  // is set.
  locked.family_locked = true;
  EXPECT_FALSE(locked.keeps(record));
}

}  // namespace
}  // namespace tessara::services
