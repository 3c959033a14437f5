#pragma once
// Small cryptographic helpers over OpenSSL shared by the credential code: digests, random bytes
// and comparisons of secrets that take the same time wherever the texts differ.
#include <cstddef>
#include <string>
#include <string_view>

namespace tessara::core {

// The 32-byte SHA-256 digest of `bytes`.
std::string sha256_digest(std::string_view bytes);

// `n` bytes from the operating system's cryptographic random source; throws std::runtime_error
// when it fails.
std::string random_bytes(std::size_t n);

// False when the lengths differ; otherwise every byte pair is looked at, whatever the first
// difference, so the time taken says nothing about where the texts part.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tessara::core
