#pragma once
// A loopback HTTPS server for tests and benchmarks that answer every path through one handler:
// the board fixture (board_server.h) with a certificate of a fresh test authority for 127.0.0.1.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/board_server.h"

namespace tessara::testing {

struct HttpsReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Streamed from this file instead of `body`, never held in memory whole.
  std::optional<std::filesystem::path> file;
  // Without Content-Length the body ends when the connection closes.
  bool declare_length = true;
  // Sends nothing at all, holding the connection until the client or the server goes away.
  bool silent = false;
  // > 0: `body` goes out in pieces of this size, each after `piece_delay` (a throttled download).
  std::size_t piece = 0;
  std::chrono::milliseconds piece_delay{0};
  // Sends the head and this many body bytes, then holds the connection until the server goes away.
  std::optional<std::size_t> stall_after;
};

class HttpsServer {
 public:
  using Handler = std::function<HttpsReply(const std::string& path)>;

  explicit HttpsServer(Handler handler);

  std::uint16_t port() const { return server_.port(); }
  // "https://127.0.0.1:{port}{path}"
  std::string url(const std::string& path) const { return server_.url(path); }
  // PEM of the authority that signed the server's certificate (for the client's trust store).
  const std::filesystem::path& ca_file() const { return server_.ca_file(); }
  // How many requests asked for `path` so far.
  std::size_t hits(const std::string& path) const;

 private:
  static BoardServer::Options options(Handler handler);
  BoardServer server_;
};

}  // namespace tessara::testing
