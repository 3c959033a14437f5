#pragma once
// A loopback HTTPS server for tests and benchmarks: a certificate authority and a 127.0.0.1 leaf
// made on the spot with OpenSSL, a listener on a free port, and a handler that answers each
// request by its path. Connections are served on threads of their own and closed after one answer.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_env.h"

namespace tessara::testing {

struct HttpsReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Streamed from this file instead of `body`.
  std::optional<std::filesystem::path> file;
  // Without Content-Length the body ends when the connection closes.
  bool declare_length = true;
  // Sends nothing at all, holding the connection until the server goes away.
  bool silent = false;
  // Sends the head and this many body bytes, then holds the connection until the server goes away.
  std::optional<std::size_t> stall_after;
};

class HttpsServer {
 public:
  using Handler = std::function<HttpsReply(const std::string& path)>;

  explicit HttpsServer(Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:{port}{path}"
  std::string url(const std::string& path) const;
  // PEM of the authority that signed the server's certificate (for the client's trust store).
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // How many requests asked for `path` so far.
  std::size_t hits(const std::string& path) const;

 private:
  void accept_loop();
  void serve(int fd);
  void hold();

  Handler handler_;
  TempDir dir_;
  std::filesystem::path ca_file_;
  std::shared_ptr<void> ctx_;  // SSL_CTX
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;  // guarded by mutex_
  std::map<std::string, std::size_t> hits_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace tessara::testing
