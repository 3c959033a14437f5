#pragma once
// HTTP dates (RFC 9110): IMF-fixdate written; IMF-fixdate, RFC 850 and asctime forms read.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tessara::server {

std::string format_http_date(std::time_t t);  // "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::time_t> parse_http_date(std::string_view text);

}  // namespace tessara::server
