#include "server/http_date.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace tessara::server {

namespace {

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int month_index(std::string_view m) {
  for (int i = 0; i < 12; ++i)
    if (m == kMonths[i]) return i;
  return -1;
}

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
  if (pos + 8 > s.size() || s[pos + 2] != ':' || s[pos + 5] != ':') return false;
  return read_int(s, pos, 2, tm.tm_hour) && read_int(s, pos + 3, 2, tm.tm_min) && read_int(s, pos + 6, 2, tm.tm_sec) &&
         tm.tm_hour < 24 && tm.tm_min < 60 && tm.tm_sec <= 60;
}

std::optional<std::time_t> finish(std::tm& tm) {
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_mon < 0) return std::nullopt;
  return ::timegm(&tm);
}

}  // namespace

std::size_t format_http_date_to(std::time_t t, char* out) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  const int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) {
    // Outside what four digits hold: printf's own widths.
    const int n = std::snprintf(out, kHttpDateMax, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                                tm.tm_mday, kMonths[tm.tm_mon], year, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), kHttpDateMax - 1);
  }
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
    if (day[0] == ' ') day[0] = '0';
    if (!read_int(day, 0, 2, tm.tm_mday) || !read_time(s, 11, tm) || !read_int(s, 20, 4, year)) return std::nullopt;
    tm.tm_year = year - 1900;
    return finish(tm);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  auto comma = s.find(", ");
  if (comma != std::string_view::npos && s.size() == comma + 24 && s.substr(s.size() - 4) == " GMT") {
    std::size_t p = comma + 2;
    if (s[p + 2] != '-' || s[p + 6] != '-') return std::nullopt;
    tm.tm_mon = month_index(s.substr(p + 3, 3));
    if (!read_int(s, p, 2, tm.tm_mday) || !read_int(s, p + 7, 2, year) || !read_time(s, p + 10, tm)) return std::nullopt;
    tm.tm_year = year < 70 ? year + 100 : year;
    return finish(tm);
  }
  return std::nullopt;
}

}  // namespace tessara::server
