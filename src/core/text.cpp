/*
 * Checks, cuts and encodes text byte by byte, looks up the machine's own IPv4 address through the
 * socket layer, and builds random UUIDs from OpenSSL's generator. The functions keep no state
 * between calls and return their results by value. Bytes are turned into unsigned char before they
 * are masked, compared or used as a table index, since plain char may be negative. The only link
 * between them is uuid_v4, which has lower_hex spell out its random bytes.
 */
#include "core/text.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

namespace tessara::core {

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) { ++i; continue; }
    // The lead byte gives the length and its payload bits start the code point: E2 82 AC starts at
    // 2, becomes 130, then 8364 (U+20AC). A stray continuation byte or F8 and above matches no
    // pattern and is refused.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // Must come before the inner loop, which reads s[i + 1] to s[i + len - 1] without looking at
    // the size.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not Unicode text.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}


// Does not validate: bytes of the form 10xxxxxx are taken as the rest of a character, so the count
// is right only for well-formed UTF-8. With n = 1, C3 A9 61 is cut at index 2, which keeps both
// bytes of the first character.
std::string truncate_chars(std::string_view text, std::size_t n) {
  // Walk lead bytes: the cut falls just before the (n+1)-th character.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == n) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

// Works on bytes, not characters, so C3 A9 becomes %C3%A9. A slash is escaped too (%2F), so a
// whole path must be encoded one component at a time.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::optional<std::string> lan_ip(std::string_view probe_target, unsigned short port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  // inet_pton needs a terminated string, hence the copy, and takes dotted IPv4 only: a host name
  // gives nullopt.
  if (::inet_pton(AF_INET, std::string(probe_target).c_str(), &target.sin_addr) != 1) return std::nullopt;

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // A UDP connect sends nothing: it only makes the kernel pick the route and the local address.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
      local.sin_addr.s_addr != htonl(INADDR_ANY)) {
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) result = buf;
  }
  ::close(fd);
  return result;
}

std::string uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random number generator failed");
  // The high half of byte 6 becomes 4, the version, and the top two bits of byte 8 become 10, the
  // variant, so that digit is 8, 9, a or b. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::string hex = lower_hex(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // Offsets into the 32 hex digits, not into the output; they yield the 8-4-4-4-12 grouping, 36
    // characters in all.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out.append(hex, i, 2);
  }
  return out;
}

std::string lower_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

}  // namespace tessara::core
