/*
 * Builds log and message texts from optionals, strings, durations and doubles. Quoting walks the
 * text one UTF-8 sequence at a time: each step decodes a character, chooses an escape, a
 * replacement or a plain copy, then advances by the length decoded. Durations are worked out in
 * integers, so their decimals are exact.
 */
#include "core/debug_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "core/text.h"

namespace tessara::core {

std::string debug_option(std::optional<long long> value) {
  return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

namespace {

// Code point and length of the UTF-8 sequence at `i`; invalid bytes give U+FFFD over one byte.
std::pair<char32_t, std::size_t> next_char(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A bad or cut-off sequence uses up one byte, so decoding resumes at the very next one.
  if (len == 0 || i + len > s.size() || !is_valid_utf8(s.substr(i, len))) return {0xFFFD, 1};
  if (len == 1) return {b, 1};
  // The lead byte gives its low bits and each following byte six more: C3 A9 gives 3, then 3 << 6
  // | 0x29 = 0xE9.
  char32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

// Characters shown as \u{hex} in a quoted name: controls, separators and blanks other than the
// plain space, and invisible format characters (our own small table).
bool is_unprintable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x2064) || c == 0x3000 || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF || (c >= 0xE0000 && c <= 0xE007F);
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto [c, len] = next_char(text, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_unprintable(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else if (c == 0xFFFD && len == 1) {
          // Length 1 marks an invalid byte; a U+FFFD really present in the text has length 3 and
          // is copied below.
          out += "\xEF\xBF\xBD";
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string debug_text_option(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  for (char c : *value) {
    // Working bytewise is enough, as no byte of a multi-byte UTF-8 sequence equals a quote or
    // backslash. Control characters pass through unchanged.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

std::string debug_duration(std::chrono::nanoseconds d) {
  // Negative durations are shown as "0ns".
  const std::int64_t ns = d.count() < 0 ? 0 : d.count();
  struct Unit {
    std::int64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  for (const Unit& u : kUnits) {
    // The ns entry is never skipped, so zero also finds its unit.
    if (ns < u.size && u.size != 1) continue;
    std::string out = std::to_string(ns / u.size);
    std::int64_t rest = ns % u.size;
    if (rest != 0) {
      std::string frac = std::to_string(rest);
      const std::size_t width = std::to_string(u.size).size() - 1;
      // Restores the leading zeros lost by to_string: 10'000'000'001 ns leaves rest 1, padded to
      // width 9 as "000000001". For 1'500'000 ns the rest "500000" is trimmed to "5", giving
      // "1.5ms".
      frac.insert(0, width - frac.size(), '0');
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    return out + u.name;
  }
  return "0ns";
}

std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation of a double can need over 300 characters, for very large and very small values
  // alike.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  return out;
}

}  // namespace tessara::core
