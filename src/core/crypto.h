#pragma once
// Small cryptographic helpers over OpenSSL shared by the credential code: digests, random bytes
// and comparisons of secrets that take the same time wherever the texts differ.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tessara::core {

// The 32-byte SHA-256 digest of `bytes`.
std::string sha256_digest(std::string_view bytes);

// SHA-256 over bytes that arrive piece by piece (downloads hashed while they are written).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The 32-byte digest; the object is spent afterwards.
  std::string finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// `n` bytes from the operating system's cryptographic random source; throws std::runtime_error
// when it fails.
std::string random_bytes(std::size_t n);

// False when the lengths differ; otherwise every byte pair is looked at, whatever the first
// difference, so the time taken says nothing about where the texts part.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tessara::core
