/*
 * Provides the text helpers behind metadata reading: UTF-8 checking and repair, trimming,
 * lower-casing and strict number parsing. Repair and trimming share one sequence scanner, which
 * tells a valid character from a broken one and says how far to move on. The number parsers accept
 * a value only when the entire text is a number, and return nothing otherwise.
 */
#include "services/metadata/text_decode.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tessara::services {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 with `consumed` set to the length of its
// maximal invalid prefix (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& consumed) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t need;
  // These bounds apply to the second byte only. E0 and F0 raise the lower one to refuse overlong
  // forms, ED lowers the upper one to refuse surrogates, and F4 lowers it to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    consumed = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      consumed = k;
      return 0;
    }
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      // The offending byte is not counted, so it gets its own turn. In E2 82 41 the check fails at
      // k = 2: two bytes are consumed as one error and 41 is then read as "A".
      consumed = k;
      return 0;
    }
  }
  return need + 1;
}

// `len` must be a non-zero result of utf8_sequence for the same position, as nothing is checked
// here. C2 A0 gives (2 << 6) | 0x20 = 0xA0.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (len == 1) return b;
  char32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string from_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t consumed = 0;
    std::size_t len = utf8_sequence(s, i, consumed);
    if (len == 0) {
      // One U+FFFD stands for each broken sequence, so a single bad byte grows to three and the
      // output can be longer than the input.
      out += "\xEF\xBF\xBD";
      i += consumed;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// The result points into the caller's text and must not outlive it. Trimming stops at an invalid
// byte, which counts as content.
std::string_view trim_unicode_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t consumed = 0;
    std::size_t len = utf8_sequence(s, i, consumed);
    if (len == 0 || !is_white_space(decode_at(s, i, len))) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_unicode(std::string_view s) {
  s = trim_unicode_start(s);
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t consumed = 0;
    std::size_t len = utf8_sequence(s, start, consumed);
    // The sequence must fill the whole span stepped over. For "A" followed by a stray 80, the step
    // back lands on "A" with length 1 against a span of 2, so trimming stops. An invalid sequence
    // has length 0 and stops here before decode_at is called.
    if (len != end - start || !is_white_space(decode_at(s, start, len))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the user's language; under Turkish rules "I"
  // would not become "i".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Bytes of multi-byte UTF-8 characters lie outside A to Z and stay unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<double> parse_f64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // from_chars accepts a minus of its own, so without this check "--5" would lose one sign above
  // and still parse.
  if (text.empty() || text[0] == '+' || text[0] == '-' || text.find('(') != std::string_view::npos)
    return std::nullopt;
  // Only digits, one point, an exponent, or the letters of inf/infinity/nan may appear.
  for (char c : text)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-' ||
          std::string_view("infatyINFATY").find(c) != std::string_view::npos))
      return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // A number followed by leftovers is refused: "1.5.2" stops at the second point.
  if (ptr != text.data() + text.size()) return std::nullopt;
  // from_chars leaves `value` unchanged when out of range, so strtod supplies the limit: "1e400"
  // becomes infinity and "1e-400" becomes 0. The copy adds the ending NUL that strtod needs.
  if (ec == std::errc::result_out_of_range) {
    std::string copy(text);
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Testing after each digit keeps v far from int64 overflow, however long the text. The extra 1
    // lets 2147483648 through for the sake of "-2147483648"; without a minus, the range check
    // below refuses it.
    if (v > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(v);
}

}  // namespace tessara::services
