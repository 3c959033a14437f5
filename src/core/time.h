#pragma once
// Time texts: RFC 3339 UTC with "+00:00" and a 3/6/9-digit fraction only when non-zero, SQLite's
// "YYYY-MM-DD HH:MM:SS" form, and the compact "%Y%m%dT%H%M%SZ" stamp.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessara::core {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

SystemTime now_utc();
std::string rfc3339_utc(SystemTime t);
std::string rfc3339_now();
// Whole seconds since the Unix epoch, now.
std::int64_t unix_seconds_now();
std::string sqlite_datetime(SystemTime t);   // "YYYY-MM-DD HH:MM:SS"
std::string compact_utc_stamp(SystemTime t);  // "%Y%m%dT%H%M%SZ"

// Parses RFC 3339 text (any offset, optional fraction) into a UTC instant.
std::optional<SystemTime> parse_rfc3339(std::string_view text);
// Parses "YYYY-MM-DD HH:MM:SS" (UTC) into an instant.
std::optional<SystemTime> parse_sqlite_datetime(std::string_view text);

}  // namespace tessara::core
