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

// A SHA-256 digest fed piece by piece, for bodies too large to hold at once.
class Sha256Stream {
 public:
  // Throws std::runtime_error when OpenSSL cannot set up the digest.
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  // The 32-byte digest; the stream is spent afterwards.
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
