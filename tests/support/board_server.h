#pragma once
// A scripted remote board for tests and benchmarks: plain HTTP or HTTPS (a leaf of a test
// authority) on a free port of any local address, answers chosen per path (status, headers,
// body, chunked, slow or stalled bodies, byte ranges, redirects), and a log of every request with
// its headers and body. Each connection gets one answer and is closed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_env.h"
#include "support/test_pki.h"

namespace tessara::testing {

struct BoardRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // a chunked body arrives decoded
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct BoardReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;                       // Transfer-Encoding: chunked instead of a length
  bool ranges = false;                        // honour "Range: bytes=a-b" with 206
  std::chrono::milliseconds head_delay{0};    // before the status line
  std::size_t piece = 0;                      // > 0: the body goes out in pieces of this size...
  std::chrono::milliseconds piece_delay{0};   // ...with this pause before each
  std::optional<std::size_t> stall_after;     // after this many body bytes nothing more is sent
  bool declare_length = true;                 // false: no length; the body ends when the connection closes
  bool silent = false;                        // nothing at all is sent; the connection is held
  // Streamed in place of `body`, read piece by piece as it goes out (the piece, stall and length
  // settings apply; ranges do not).
  std::optional<std::filesystem::path> file;

  static BoardReply json(std::string body, int status = 200);
  static BoardReply redirect(std::string location, int status = 302);
};

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// The parts of a request whose Content-Type is multipart/form-data; throws std::runtime_error
// when the body does not follow its boundary.
std::vector<FormPart> parse_multipart(const BoardRequest& request);

class BoardServer {
 public:
  struct Options {
    bool tls = false;
    std::string address = "127.0.0.1";
    // The authority signing the leaf (a fresh one when null); the leaf names `address`,
    // "localhost" and `names`.
    std::shared_ptr<TestAuthority> authority;
    std::vector<std::string> names;
    // Called with every request as it arrives (routed or not), on the connection's thread.
    std::function<void(const BoardRequest&)> on_request;
    // Answers the paths no route names (404 when empty).
    std::function<BoardReply(const BoardRequest&)> fallback;
  };
  using Handler = std::function<BoardReply(const BoardRequest&)>;

  BoardServer() : BoardServer(Options{}) {}
  explicit BoardServer(Options options);
  ~BoardServer();
  BoardServer(const BoardServer&) = delete;
  BoardServer& operator=(const BoardServer&) = delete;

  void route(const std::string& path, BoardReply reply);
  void route(const std::string& path, Handler handler);

  std::uint16_t port() const { return port_; }
  // "{scheme}://{address}:{port}{path}", an IPv6 address in brackets.
  std::string url(const std::string& path) const;
  // PEM of the authority (HTTPS only).
  const std::filesystem::path& ca_file() const { return ca_file_; }
  std::vector<BoardRequest> requests() const;
  std::size_t connections() const;

 private:
  void accept_loop();
  void serve(int fd);
  bool pause(std::chrono::milliseconds d);
  // Holds a connection open, sending nothing, until the client closes it or the server stops.
  void hold(int fd);

  Options options_;
  TempDir dir_;
  std::filesystem::path ca_file_;
  std::shared_ptr<void> ctx_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::string, Handler> routes_;
  std::vector<BoardRequest> log_;
  std::size_t connections_seen_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tessara::testing
