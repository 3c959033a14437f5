#pragma once
// Reading text the way media files and tool output need it: UTF-8 with replacement, Unicode
// white-space trimming and lower-casing, and strict decimal numbers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.h"

namespace tessara::services {

using core::is_valid_utf8;
// Each maximal invalid sequence becomes one U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

// Trims Unicode White_Space characters (ASCII blanks, U+00A0, U+2000-U+200A, U+3000 ...).
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_start(std::string_view text);
// Full Unicode lower-casing (root locale, Final_Sigma included).
std::string unicode_lower(std::string_view text);
std::string ascii_lower(std::string_view text);

// Decimal floating point: optional sign, digits with an optional fraction and exponent, or
// inf/infinity/nan in any letter case. No surrounding spaces.
std::optional<double> parse_f64(std::string_view text);
// Decimal integer with an optional "+" or "-".
std::optional<std::int32_t> parse_i32(std::string_view text);

}  // namespace tessara::services
