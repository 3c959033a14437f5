#pragma once
// A certificate authority made on the spot with OpenSSL for test servers: its PEM goes to a file
// for the client's trust store, and it signs server certificates for the names a test needs.
#include <filesystem>
#include <memory>
#include <string>

namespace tessara::testing {

class TestAuthority {
 public:
  TestAuthority();
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  // Writes the authority's certificate as PEM.
  void write_pem(const std::filesystem::path& file) const;
  // A server context (SSL_CTX*, freed with the pointer) holding a fresh leaf whose subject
  // alternative names are `alt_names` in OpenSSL's form ("IP:127.0.0.1,DNS:localhost").
  std::shared_ptr<void> server_context(const std::string& alt_names) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessara::testing
