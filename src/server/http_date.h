#pragma once
// HTTP dates (RFC 9110): IMF-fixdate written; IMF-fixdate, RFC 850 and asctime forms read.
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tessara::server {

std::string format_http_date(std::time_t t);  // "Sun, 06 Nov 1994 08:49:37 GMT"
// The same text written to `out` (room for kHttpDateMax bytes, no terminator); returns its length.
inline constexpr std::size_t kHttpDateMax = 64;
std::size_t format_http_date_to(std::time_t t, char* out);
std::optional<std::time_t> parse_http_date(std::string_view text);

}  // namespace tessara::server
