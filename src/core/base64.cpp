/*
 * Turns byte strings into base64 text and back, for two alphabets that differ only in their last
 * two characters. Both encoders run through base64_encode_to, which writes into a buffer its
 * caller has already sized. The padded decoder strips the trailing "=" and hands the rest to the
 * unpadded one, so the strict checks live in one place.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace tessara::core {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Characters outside the alphabet keep -1, "=" included, which is how the decoders refuse them.
constexpr std::array<signed char, 256> decode_table(const char* alphabet) {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}

constexpr auto kStandardDecode = decode_table(kStandard);
constexpr auto kUrlDecode = decode_table(kUrl);

const char* chars(Base64Alphabet a) { return a == Base64Alphabet::Url ? kUrl : kStandard; }
const std::array<signed char, 256>& table(Base64Alphabet a) {
  return a == Base64Alphabet::Url ? kUrlDecode : kStandardDecode;
}

// Writes the encoding of `bytes` to `out` and answers the characters written: whole groups of
// four, then two or three for a last group of one or two bytes, each followed by "=" when `pad`.
std::size_t base64_encode_to(std::string_view bytes, const char* a, bool pad, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  char* o = out;
  std::size_t i = 0;
  // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" gives 19, 22, 5, 46, hence
  // "TWFu".
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    o[0] = a[(v >> 18) & 63];
    o[1] = a[(v >> 12) & 63];
    o[2] = a[(v >> 6) & 63];
    o[3] = a[v & 63];
    o += 4;
  }
  const std::size_t rest = n - i;
  if (rest > 0) {
    // Absent bytes count as zero, which leaves the zero end bits the decoder insists on: "M" alone
    // gives 19, 16, hence "TQ".
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    *o++ = a[(v >> 18) & 63];
    *o++ = a[(v >> 12) & 63];
    if (rest == 2) *o++ = a[(v >> 6) & 63];
    if (pad) {
      if (rest == 1) *o++ = '=';
      *o++ = '=';
    }
  }
  return static_cast<std::size_t>(o - out);
}

}  // namespace

// Without the cast, a byte above 127 would be a negative index where char is signed.
int base64_value(char c, Base64Alphabet alphabet) { return table(alphabet)[static_cast<unsigned char>(c)]; }

std::string base64_encode_unpadded(std::string_view bytes, Base64Alphabet alphabet) {
  // 4n/3 rounded up: 1, 2 and 3 bytes need 2, 3 and 4 characters.
  std::string out((bytes.size() * 4 + 2) / 3, '\0');
  out.resize(base64_encode_to(bytes, chars(alphabet), false, out.data()));
  return out;
}

std::optional<std::string> base64_decode_unpadded(std::string_view text, Base64Alphabet alphabet) {
  // A single character left over holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  const auto& t = table(alphabet);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    const int v = t[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    // Bytes already written are never cleared from acc; they shift out at the top, and at most 12
    // low bits are still unread.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // "TR" would give the same byte as "TQ", but its last four bits are 0001, so it is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string base64_encode_padded(std::string_view bytes) {
  std::string out(base64_padded_size(bytes.size()), '\0');
  base64_encode_padded_to(bytes, out.data());
  return out;
}

void base64_encode_padded_to(std::string_view bytes, char* out) { base64_encode_to(bytes, kStandard, true, out); }

std::optional<std::string> base64_decode_padded(std::string_view text) {
  // Empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // The unpadded decoder refuses any "=" left inside, a third one included.
  return base64_decode_unpadded(text.substr(0, text.size() - pad), Base64Alphabet::Standard);
}

}  // namespace tessara::core
