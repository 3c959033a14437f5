#pragma once
// The debug-style texts that log lines and messages share: optional values as "Some(…)"/"None",
// durations in their largest unit with only the decimals they need, and floating-point values in
// their shortest plain decimal form.
#include <chrono>
#include <optional>
#include <string>

namespace tessara::core {

// "Some(1234)" or "None".
std::string debug_option(std::optional<long long> value);
// "Some(\"text\")" with \\ and \" escaped, or "None".
std::string debug_text_option(const std::optional<std::string>& value);

// The largest of s, ms, µs and ns in which the value is at least 1 (ns for zero), with a trimmed
// fraction: "30s", "1.5ms", "10.000000001s", "0ns".
std::string debug_duration(std::chrono::nanoseconds d);

// The shortest text that reads back as the same value, without exponent, without a fractional part
// when whole: 0.35 -> "0.35", 1 -> "1", 1e-7 -> "0.0000001". Non-finite values as "NaN", "inf", "-inf".
std::string plain_decimal(double value);

}  // namespace tessara::core
