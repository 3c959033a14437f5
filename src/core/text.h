#pragma once
// Small text, URL and address helpers shared by many subsystems.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessara::core {

// Whether `s` is well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view s);

// The first n Unicode scalar values of a UTF-8 text (whole characters only).
std::string truncate_chars(std::string_view text, std::size_t n);
// One URL path component: unreserved ASCII (A-Z a-z 0-9 - . _ ~) kept, every other byte %XX.
std::string percent_encode(std::string_view text);
// The IPv4 address of the interface holding the route towards `probe_target` (a UDP connect, no
// packet sent); nullopt when there is none.
std::optional<std::string> lan_ip(std::string_view probe_target = "8.8.8.8", unsigned short port = 80);

// A fresh version-4 UUID, lower-case and hyphenated, from the CSPRNG.
std::string uuid_v4();

// Each byte as two lower-case hexadecimal digits (digests, random names).
std::string lower_hex(std::string_view bytes);

}  // namespace tessara::core
