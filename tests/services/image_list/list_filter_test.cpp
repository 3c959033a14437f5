// Tag and rating lists, paging clamps and the time-frame cut-offs of the image list.
#include "services/image_list/list_filter.h"

#include <cstdlib>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

#include "core/time.h"
#include "db/sqlite.h"
#include "services/image_list/time_frame.h"
#include "library_fixture.h"

namespace tessara::services::image_list {
namespace {

using Strings = std::vector<std::string>;
using tessara::testing::image_list::InZone;

TEST(ImageListFilter, TagListsAreTrimmedFoldedAndUnderscored) {
  // Outer spaces go, the inner one becomes an underscore, and the empty piece between the two
  // commas is dropped.
  EXPECT_EQ(clean_tag_list(" Blue Sky ,,RED "), (Strings{"blue_sky", "red"}));
  // A piece of white space alone is empty once trimmed and is dropped too.
  EXPECT_EQ(clean_tag_list(" Blue Sky , , RED"), (Strings{"blue_sky", "red"}));
  // Unicode white space is trimmed, a tab inside stays, full lower-casing, repetitions kept.
  EXPECT_EQ(clean_tag_list("\u3000a\tb\u00A0,ÄRA,İ,red,red"), (Strings{"a\tb", "ära", "i\u0307", "red", "red"}));
  EXPECT_TRUE(clean_tag_list(std::nullopt).empty());
  EXPECT_TRUE(clean_tag_list("").empty());
  EXPECT_TRUE(clean_tag_list(" , ,").empty());
}

TEST(ImageListFilter, RatingsKeepOnlyExactAdmittedWords) {
  // Unlike tags, ratings are neither trimmed nor folded: " x" with its leading space and "PG" are
  // both refused.
  EXPECT_EQ(admitted_ratings("pg,PG, x,xxx,xx"), (Strings{"pg", "xxx"}));
  // Order and repetitions are kept.
  EXPECT_EQ(admitted_ratings("r,r,pg13,x"), (Strings{"r", "r", "pg13", "x"}));
  EXPECT_TRUE(admitted_ratings("foo").empty());
  EXPECT_TRUE(admitted_ratings("").empty());
  EXPECT_TRUE(admitted_ratings(std::nullopt).empty());
}

TEST(ImageListFilter, PagingClamps) {
  struct Case {
    std::int64_t page, per_page, max;
    Paging want;
  };
  // Each row holds page, page size and maximum, then the result. Both numbers are raised to at
  // least 1 and the size is cut to the maximum before the offset is taken as (page - 1) * size:
  // page 2 of size 0 becomes size 1 with offset 1, and page 2 of size 1000 under a maximum of 500
  // gets offset 500.
  const Case cases[] = {
      {1, 50, 400, {1, 50, 0}},       {0, 50, 400, {1, 50, 0}},     {-3, 50, 400, {1, 50, 0}},
      {3, 20, 400, {3, 20, 40}},      {2, 0, 400, {2, 1, 1}},       {1, 1000, 400, {1, 400, 0}},
      {1, -5, 500, {1, 1, 0}},        {2, 1000, 500, {2, 500, 500}},
  };
  for (const auto& c : cases) {
    Paging p = clamp_paging(c.page, c.per_page, c.max);
    EXPECT_EQ(p.page, c.want.page) << c.page << "/" << c.per_page;
    EXPECT_EQ(p.per_page, c.want.per_page) << c.page << "/" << c.per_page;
    EXPECT_EQ(p.offset, c.want.offset) << c.page << "/" << c.per_page;
  }
  // An absurd page keeps offset + page size inside the signed 64-bit range.
  Paging huge = clamp_paging(std::numeric_limits<std::int64_t>::max(), 400, 400);
  // Multiplying the largest page number by 400 directly would overflow, and a wrapped product
  // could turn negative.
  EXPECT_GT(huge.offset, 0);
  EXPECT_LE(huge.offset, std::numeric_limits<std::int64_t>::max() - 500);
}

// Dereferences the parse result without checking it, so the text must be a valid time.
core::SystemTime list_filter_at(const char* rfc3339) { return *core::parse_rfc3339(rfc3339); }

TEST(ImageListTimeFrame, CutOffsAreUtcInstantsOfTheLocalWindows) {
  InZone zone("JST-9");  // UTC+9, no daylight saving
  // 2024-05-02 05:00 local: today began at 2024-05-02 00:00 local = 2024-05-01 15:00 UTC.
  const auto now = list_filter_at("2024-05-01T20:00:00+00:00");
  EXPECT_EQ(list_timeframe_cutoff("today", now), "2024-05-01 15:00:00");
  // Seven days back from this very moment, keeping the time of day.
  EXPECT_EQ(list_timeframe_cutoff("week", now), "2024-04-24 20:00:00");
  EXPECT_EQ(list_timeframe_cutoff("month", now), "2024-04-01 20:00:00");
  // A year is 365 days and not the same calendar date: 29 February 2024 lies in between, so the
  // result falls on 2 May and not on 1 May.
  EXPECT_EQ(list_timeframe_cutoff("year", now), "2023-05-02 20:00:00");
  // The folder view counts whole local days.
  EXPECT_EQ(folder_timeframe_cutoff("today", now), "2024-05-01 15:00:00");
  // Seven days back from local midnight: 2024-04-25 00:00 local is 15:00 UTC the day before, five
  // hours earlier than the list's own week.
  EXPECT_EQ(folder_timeframe_cutoff("week", now), "2024-04-24 15:00:00");
  // Names must match exactly, including case and trailing spaces; an unknown one gives no cut-off
  // instead of an error.
  for (const char* other : {"Week", "decade", "", "today "}) {
    EXPECT_EQ(list_timeframe_cutoff(other, now), std::nullopt) << other;
    EXPECT_EQ(folder_timeframe_cutoff(other, now), std::nullopt) << other;
  }
}

TEST(ImageListTimeFrame, TodayJustAfterLocalMidnight) {
  InZone zone("UTC-2");  // POSIX sign: UTC+2
  // 00:30 local on 2024-03-10 is 22:30 UTC the day before.
  const auto now = list_filter_at("2024-03-09T22:30:00+00:00");
  // Local midnight was only half an hour ago and still falls on 9 March in UTC.
  EXPECT_EQ(list_timeframe_cutoff("today", now), "2024-03-09 22:00:00");
}

TEST(ImageListTimeFrame, ConditionComparesBothStoredFormsAsInstants) {
  auto conn = db::Connection::open_in_memory();
  conn.exec("CREATE TABLE images (id INTEGER, created_at TEXT)");
  // Creation dates occur with a space or with a T between date and time. Compared as plain text, T
  // sorts after a space, so row 3 would pass the 15:00:00 cut-off although it is one second too
  // early.
  const char* rows[][2] = {
      {"1", "2024-05-01 14:59:59"},       {"2", "2024-05-01 15:00:00"},       {"3", "2024-05-01T14:59:59+00:00"},
      {"4", "2024-05-01T15:00:00+00:00"}, {"5", "2024-05-01T15:00:00.25+00:00"}, {"6", "2024-05-02T01:00:00+00:00"},
      {"7", "2024-04-30 23:00:00"},
  };
  for (auto& r : rows) conn.execute("INSERT INTO images VALUES (?1, ?2)", std::stoll(r[0]), std::string(r[1]));
  // The argument is the number of the parameter that the cut-off is bound to below.
  auto st = conn.prepare("SELECT id FROM images i WHERE " + created_at_condition(1) + " ORDER BY id");
  st.bind(1, "2024-05-01 15:00:00");
  std::vector<std::int64_t> ids;
  while (st.step()) ids.push_back(st.get<std::int64_t>(0));
  // The cut-off instant itself is included, as rows 2 and 4 show, and a fraction of a second does
  // not keep row 5 out.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 4, 5, 6}));
}

}  // namespace
}  // namespace tessara::services::image_list
