/*
 * Turns a time_t into the 29-byte GMT date of HTTP headers and reads three spellings of such dates
 * back. Writing takes its calendar fields from utc_fields, which does the arithmetic itself, and
 * puts them at fixed offsets; gmtime_r serves only times outside years 0 to 9999. Reading picks a
 * form by total length and separators, fills a std::tm from fixed positions, and ends in finish,
 * which checks day and month before timegm. No mutable state is shared between calls.
 */
#include "server/http_date.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tessara::server {

namespace {

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The match is case-sensitive. The callers do not test for -1 themselves: it travels in tm_mon
// until finish refuses it.
int month_index(std::string_view m) {
  for (int i = 0; i < 12; ++i)
    if (m == kMonths[i]) return i;
  return -1;
}

// Takes digits only, so a sign or a space fails. Callers ask for two or four digits, which cannot
// overflow an int. After a failure `out` may hold a partial number.
bool read_int(std::string_view s, std::size_t pos, std::size_t len, int& out) {
  if (pos + len > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + len; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "HH:MM:SS" at pos.
bool read_time(std::string_view s, std::size_t pos, std::tm& tm) {
  // The length test comes first so that the two index reads stay inside the view.
  if (pos + 8 > s.size() || s[pos + 2] != ':' || s[pos + 5] != ':') return false;
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  return read_int(s, pos, 2, tm.tm_hour) && read_int(s, pos + 3, 2, tm.tm_min) && read_int(s, pos + 6, 2, tm.tm_sec) &&
         tm.tm_hour < 24 && tm.tm_min < 60 && tm.tm_sec <= 60;
}

std::optional<std::time_t> finish(std::tm& tm) {
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_mon < 0) return std::nullopt;
  return ::timegm(&tm);
}

}  // namespace

namespace {

// The UTC calendar fields of `t` for years 0 to 9999, without gmtime_r: that one takes the C
// library's time-zone lock on every call, which every io thread would queue on (one Last-Modified
// per file answer). Days to civil date after H. Hinnant's algorithm; false outside those years.
bool utc_fields(std::time_t t, std::tm& tm) {
  constexpr std::int64_t kSecondsPerDay = 86400;
  // 0000-01-01 and 9999-12-31 23:59:59 in seconds since 1970.
  if (t < -62167219200LL || t > 253402300799LL) return false;
  std::int64_t days = t / kSecondsPerDay;
  std::int64_t secs = t % kSecondsPerDay;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For t = -1,
  // day 0 and second -1 become day -1 and second 86399, which is 23:59:59.
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  tm.tm_hour = static_cast<int>(secs / 3600);
  tm.tm_min = static_cast<int>(secs / 60 % 60);
  tm.tm_sec = static_cast<int>(secs % 60);
  // Earlier days need their own branch because % keeps the sign of a negative operand: day -5
  // gives 6, a Saturday.
  tm.tm_wday = static_cast<int>(days >= -4 ? (days + 4) % 7 : 6 - (-days - 5) % 7);  // 1970-01-01: Thursday
  // Counts from 0000-03-01, so that a leap day falls at the end of its year. Day 9075 gives z
  // 728543, era 4, doe 144155, yoe 394, doy 250 and mp 8: 6 November 1994.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  tm.tm_mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  tm.tm_mon = static_cast<int>(mp < 10 ? mp + 2 : mp - 10);
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  tm.tm_year = static_cast<int>(yoe + era * 400 + (tm.tm_mon <= 1 ? 1 : 0)) - 1900;
  return true;
}

}  // namespace

std::size_t format_http_date_to(std::time_t t, char* out) {
  std::tm tm{};
  if (!utc_fields(t, tm)) ::gmtime_r(&t, &tm);
  const int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) {
    // Outside what four digits hold: printf's own widths.
    const int n = std::snprintf(out, kHttpDateMax, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                                tm.tm_mday, kMonths[tm.tm_mon], year, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // snprintf returns the length it wanted, which may exceed what it wrote.
    return n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), kHttpDateMax - 1);
  }
  // Correct only for 0 to 99, hence the year goes in as two halves: 1994 as 19 and 94.
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  std::memcpy(out, kDays[tm.tm_wday], 3);
  out[3] = ',';
  out[4] = ' ';
  two(out + 5, tm.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths[tm.tm_mon], 3);
  out[11] = ' ';
  two(out + 12, year / 100);
  two(out + 14, year % 100);
  out[16] = ' ';
  two(out + 17, tm.tm_hour);
  out[19] = ':';
  two(out + 20, tm.tm_min);
  out[22] = ':';
  two(out + 23, tm.tm_sec);
  std::memcpy(out + 25, " GMT", 4);
  return 29;
}

std::string format_http_date(std::time_t t) {
  char buf[kHttpDateMax];
  // The length must be passed, since the usual path writes no terminator.
  return std::string(buf, format_http_date_to(t, buf));
}

std::optional<std::time_t> parse_http_date(std::string_view s) {
  std::tm tm{};
  int year = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() == 29 && s[3] == ',' && s[4] == ' ' && s.substr(25) == " GMT") {
    tm.tm_mon = month_index(s.substr(8, 3));
    if (!read_int(s, 5, 2, tm.tm_mday) || !read_int(s, 12, 4, year) || !read_time(s, 17, tm)) return std::nullopt;
    tm.tm_year = year - 1900;
    return finish(tm);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (s.size() == 24 && s[3] == ' ' && s[7] == ' ') {
    tm.tm_mon = month_index(s.substr(4, 3));
    std::string day(s.substr(8, 2));
    // asctime pads the day with a space, which read_int would refuse: " 6" becomes "06".
    if (day[0] == ' ') day[0] = '0';
    if (!read_int(day, 0, 2, tm.tm_mday) || !read_time(s, 11, tm) || !read_int(s, 20, 4, year)) return std::nullopt;
    tm.tm_year = year - 1900;
    return finish(tm);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  auto comma = s.find(", ");
  // 24 is the length from the comma on: ", " 2, date 9, space 1, time 8, " GMT" 4. The weekday
  // before it may have any length.
  if (comma != std::string_view::npos && s.size() == comma + 24 && s.substr(s.size() - 4) == " GMT") {
    std::size_t p = comma + 2;
    if (s[p + 2] != '-' || s[p + 6] != '-') return std::nullopt;
    tm.tm_mon = month_index(s.substr(p + 3, 3));
    if (!read_int(s, p, 2, tm.tm_mday) || !read_int(s, p + 7, 2, year) || !read_time(s, p + 10, tm)) return std::nullopt;
    // tm_year counts from 1900, so 94 stays 94 (1994) while 30 becomes 130 (2030).
    tm.tm_year = year < 70 ? year + 100 : year;
    return finish(tm);
  }
  return std::nullopt;
}

}  // namespace tessara::server
