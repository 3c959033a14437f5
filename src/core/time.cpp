/*
 * Converts between nanosecond instants and their text forms, working in UTC throughout. The
 * writers break an instant into calendar fields with split and print them; the parsers check the
 * fixed positions with digits and hand the fields to make_time, which counts days with
 * days_from_civil. Only the RFC 3339 form carries fractions and offsets, so a trip through the
 * SQLite form loses anything below a second. Malformed text gives nullopt, not an exception.
 */
#include "core/time.h"

#include <cstdio>
#include <ctime>

namespace tessara::core {
namespace {

struct Parts {
  int year, month, day, hour, minute, second;
  std::int64_t nanos;
};

Parts split(SystemTime t) {
  using namespace std::chrono;
  // floor, not a truncating cast, keeps nanos in 0 to 999,999,999 before 1970 as well: half a
  // second before the epoch is second -1 plus 500,000,000 ns.
  auto secs = floor<seconds>(t);
  auto nanos = (t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos};
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day falls at the end; January and February
  // belong to the year before.
  y -= m <= 2;
  // Rounds towards minus infinity: January of year 0 arrives here as y = -1 and must land in era
  // -1 with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day zero to 1970-01-01. For that date y
  // is 1969, era 4, yoe 369, doy 306 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads exactly n ASCII digits, with no sign or blank allowed, so the result is never negative. On
// failure `out` is left untouched.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

std::optional<SystemTime> make_time(int y, int mo, int d, int h, int mi, int s, std::int64_t nanos,
                                    std::int64_t offset_seconds) {
  // Hours, minutes and seconds need no lower bound because digits yields no negative value. Second
  // 60 is let in for leap seconds and runs over: 23:59:60 becomes 00:00:00 of the next day.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The offset is how far local time is ahead of UTC, so it is subtracted: 02:00:00+02:00 is
  // 00:00:00 UTC.
  std::int64_t total = days * 86400 + h * 3600 + mi * 60 + s - offset_seconds;
  return SystemTime(std::chrono::seconds(total)) + std::chrono::nanoseconds(nanos);
}

}  // namespace

SystemTime now_utc() {
  // The clock's own tick differs between standard libraries; the cast gives the nanosecond type
  // SystemTime requires.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string rfc3339_utc(SystemTime t) {
  Parts p = split(t);
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month, p.day, p.hour,
                        p.minute, p.second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (p.nanos != 0) {
    // The fewest of 3, 6 or 9 digits that hold the value exactly.
    if (p.nanos % 1'000'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(p.nanos / 1'000'000));
    else if (p.nanos % 1'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(p.nanos / 1'000));
    else
      n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(p.nanos));
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_now() { return rfc3339_utc(now_utc()); }

std::string sqlite_datetime(SystemTime t) {
  Parts p = split(t);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                p.second);
  return buf;
}

std::string compact_utc_stamp(SystemTime t) {
  Parts p = split(t);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", p.year, p.month, p.day, p.hour, p.minute,
                p.second);
  return buf;
}

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The size test comes before the first s[...] access and covers all the fixed positions up to
  // the seconds, which end at index 18.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, so longer fractions are cut, not rounded. The
      // loop below scales short ones: ".5" gives 5, then eight multiplications make it
      // 500,000,000.
      if (count < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  // A zone is required: text that ends after the seconds or the fraction is refused, not taken as
  // UTC.
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the zone, not even a blank.
  if (pos != s.size()) return std::nullopt;
  return make_time(y, mo, d, h, mi, sec, nanos, offset);
}

std::optional<SystemTime> parse_sqlite_datetime(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The exact length rules out fractions and zones, and makes the index accesses after it valid.
  if (s.size() != 19 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != ' ' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  return make_time(y, mo, d, h, mi, sec, 0, 0);
}

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace tessara::core
