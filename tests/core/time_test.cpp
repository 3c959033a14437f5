/*
 * Pins down how times and durations are written as text and read back: RFC 3339, the SQLite form,
 * a compact stamp and debug durations. Most cases are offsets from one base instant on a leap day,
 * so a wrong fraction, zone or date shows up as a plain text difference.
 */
#include "core/debug_text.h"
#include "core/time.h"

#include <gtest/gtest.h>

namespace tessara::core {
namespace {

using namespace std::chrono;

// 2024-02-29T13:04:05Z
const SystemTime kBase = SystemTime(seconds(1709211845));

TEST(TimeText, Rfc3339FractionUsesTheFewestOf369Digits) {
  struct Case {
    nanoseconds offset;
    const char* text;
  };
  const Case cases[] = {
      {nanoseconds(0), "2024-02-29T13:04:05+00:00"},
      {milliseconds(250), "2024-02-29T13:04:05.250+00:00"},
      {microseconds(123456), "2024-02-29T13:04:05.123456+00:00"},
      {microseconds(100), "2024-02-29T13:04:05.000100+00:00"},
      {nanoseconds(123456789), "2024-02-29T13:04:05.123456789+00:00"},
      {nanoseconds(1), "2024-02-29T13:04:05.000000001+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(kBase + c.offset), c.text);
  // Before the epoch the seconds must round down: -250 ms is second -1 plus 750 ms. Rounding
  // towards zero would leave a negative fraction.
  EXPECT_EQ(rfc3339_utc(SystemTime(milliseconds(-250))), "1969-12-31T23:59:59.750+00:00");
}

TEST(TimeText, SqliteAndCompactForms) {
  // The fraction is cut, not rounded: 999 ms still gives second 05.
  EXPECT_EQ(sqlite_datetime(kBase + milliseconds(999)), "2024-02-29 13:04:05");
  EXPECT_EQ(compact_utc_stamp(kBase), "20240229T130405Z");
  EXPECT_EQ(parse_sqlite_datetime("2024-02-29 13:04:05"), kBase);
  for (const char* bad : {"2024-02-29T13:04:05", "2024-02-29 13:04", "2024-13-01 00:00:00", "2024-02-29 13:04:05 "})
    EXPECT_FALSE(parse_sqlite_datetime(bad)) << bad;
}

TEST(TimeText, ParsesRfc3339WithAnyOffsetAndFraction) {
  EXPECT_EQ(parse_rfc3339("2024-02-29T13:04:05+00:00"), kBase);
  EXPECT_EQ(parse_rfc3339("2024-02-29T13:04:05Z"), kBase);
  // The offset is subtracted to reach UTC: 15:34:05 minus 02:30 is 13:04:05. A negative one adds,
  // so 12:04:05.25-01:00 is 13:04:05.25.
  EXPECT_EQ(parse_rfc3339("2024-02-29T15:34:05+02:30"), kBase);
  EXPECT_EQ(parse_rfc3339("2024-02-29T12:04:05.25-01:00"), kBase + milliseconds(250));
  EXPECT_EQ(parse_rfc3339("2024-02-29T13:04:05.123456789Z"), kBase + nanoseconds(123456789));
  for (const char* t : {"2024-02-29T13:04:05.250+00:00", "1969-12-31T23:59:59.750+00:00"})
    EXPECT_EQ(rfc3339_utc(*parse_rfc3339(t)), t);
  // A zone is required, its colon too, a point needs digits after it, and nothing may follow the
  // zone.
  for (const char* bad : {"", "2024-02-29T13:04:05", "2024-02-29T13:04:05.Z", "2024-02-29T13:04:05+0100",
                          "2024-02-29T25:04:05Z", "2024-02-29T13:04:05Zjunk"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

// The unit is the largest with a non-zero whole part, and trailing zeros go: 1500 ns is 1.5µs.
// Seconds are the top unit, so 90250 ms stays 90.25s.
TEST(TimeText, DurationsInTheLargestWholeUnit) {
  const struct {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "0ns"},           {nanoseconds(999), "999ns"},   {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(1500), "1.5ms"},     {milliseconds(2000), "2s"},    {nanoseconds(1'000'000'001), "1.000000001s"},
      {milliseconds(90'250), "90.25s"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_duration(c.d), c.text) << c.d.count();
}

}  // namespace
}  // namespace tessara::core
