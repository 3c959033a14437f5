#pragma once
// The debug-style texts that log lines and messages share: optional values as "Some(…)"/"None",
// durations in their largest unit with only the decimals they need, and floating-point values in
// their shortest plain decimal form.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tessara::core {

// "Some(1234)" or "None".
std::string debug_option(std::optional<long long> value);
// "Some(\"text\")" with \\ and \" escaped, or "None".
std::string debug_text_option(const std::optional<std::string>& value);

// A text in double quotes with \" \\ \t \r \n \0 escaped and \u{hex} for other characters that are
// not printable (controls, separators, blanks other than the space, invisible format characters);
// bytes that are not UTF-8 become U+FFFD. Used for names and paths inside messages.
std::string debug_quoted(std::string_view text);

// The largest of s, ms, µs and ns in which the value is at least 1 (ns for zero), with a trimmed
// fraction: "30s", "1.5ms", "10.000000001s", "0ns".
std::string debug_duration(std::chrono::nanoseconds d);

// The shortest text that reads back as the same value, without exponent, without a fractional part
// when whole: 0.35 -> "0.35", 1 -> "1", 1e-7 -> "0.0000001". Non-finite values as "NaN", "inf", "-inf".
std::string plain_decimal(double value);

}  // namespace tessara::core
