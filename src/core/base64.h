#pragma once
// Base64 without padding, in the standard alphabet ("+/", as PHC strings use it) or the URL-safe
// one ("-_", as JSON Web Tokens use it). Decoding is strict: only the alphabet's characters, no
// padding, and the bits left over at the end must be zero, so every byte string has exactly one text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessara::core {

enum class Base64Alphabet { Standard, Url };

std::string base64_encode_unpadded(std::string_view bytes, Base64Alphabet alphabet);
std::optional<std::string> base64_decode_unpadded(std::string_view text, Base64Alphabet alphabet);
// Standard base64 with "=" padding to a multiple of four characters, the form public keys travel
// in. The decoder accepts only the canonical text: no white space, padding exactly as the encoder
// writes it, and zero bits left over in the last character.
std::string base64_encode_padded(std::string_view bytes);
// The padded text's length for `n` bytes, and the padded text written to `out`, which holds that
// many characters (for callers that place a large text inside a buffer of their own).
constexpr std::size_t base64_padded_size(std::size_t n) { return (n + 2) / 3 * 4; }
void base64_encode_padded_to(std::string_view bytes, char* out);
std::optional<std::string> base64_decode_padded(std::string_view text);
// The character's value in the alphabet, -1 when it is none of its 64.
int base64_value(char c, Base64Alphabet alphabet);

}  // namespace tessara::core
