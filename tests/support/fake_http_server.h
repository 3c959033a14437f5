#pragma once
// A small HTTP/1.1 server on a free loopback port for tests that need a peer: one thread, one
// request per connection, answers from a handler. Header-only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessara::testing {

struct FakeRequest {
  std::string method;
  std::string target;
  std::string headers;  // the raw header block
  std::string body;
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string reason = "OK";
  std::string content_type = "application/json";
  // Further header lines, each ending in "\r\n".
  std::string extra_headers = {};
  // A Content-Length above the body's size makes an answer that is cut off mid-body.
  std::optional<std::size_t> declared_length = std::nullopt;
  // No Content-Length at all: the body ends when the connection closes.
  bool omit_length = false;
  // Runs (and may block) once the first `hold_at` bytes of the body are sent, before the rest.
  std::function<void()> hold = nullptr;
  std::size_t hold_at = 0;
  // Sends the body piece by piece in place of `body` (large answers are never held whole); its
  // length goes out as `declared_length`.
  std::function<void(const std::function<void(std::string_view)>& send)> body_writer = nullptr;
};

// A listening socket on a free loopback port (written to `port`), with room for `backlog`
// connections not yet accepted; with `wanted`, on that port or -1 while it is taken.
inline int listen_on_loopback(int backlog, std::uint16_t& port, std::uint16_t wanted = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(wanted);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && wanted != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  ::listen(fd, backlog);
  return fd;
}

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  explicit FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = listen_on_loopback(16, port_);
    thread_ = std::thread([this] { serve(); });
  }
  // On `port`, once whatever holds it lets go (two minutes at most; then it throws).
  FakeHttpServer(Handler handler, std::uint16_t port) : handler_(std::move(handler)) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while ((fd_ = listen_on_loopback(16, port_, port)) < 0) {
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("port " + std::to_string(port) + " stays taken");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<FakeRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      FakeRequest req;
      if (read_request(c, req)) {
        {
          std::lock_guard lock(mu_);
          requests_.push_back(req);
        }
        FakeResponse res = handler_(req);
        std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + res.reason +
                          "\r\nContent-Type: " + res.content_type + "\r\n";
        if (!res.omit_length)
          out += "Content-Length: " + std::to_string(res.declared_length.value_or(res.body.size())) + "\r\n";
        out += res.extra_headers + "Connection: close\r\n\r\n";
        const std::size_t first = res.hold ? std::min(res.hold_at, res.body.size()) : res.body.size();
        out += res.body.substr(0, first);
        [[maybe_unused]] auto n = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        if (res.body_writer) res.body_writer([c](std::string_view piece) { send_all(c, piece); });
        if (res.hold) {
          res.hold();
          n = ::send(c, res.body.data() + first, res.body.size() - first, MSG_NOSIGNAL);
        }
      }
      ::close(c);
    }
  }

  static void send_all(int c, std::string_view piece) {
    while (!piece.empty()) {
      const ssize_t n = ::send(c, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the client went away
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  static bool read_request(int c, FakeRequest& req) {
    std::string raw;
    char buf[8192];
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) return false;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      raw.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos) {
        head_end = raw.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        req.headers = raw.substr(0, head_end);
        std::string lower = req.headers;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto cl = lower.find("content-length:");
        if (cl != std::string::npos) want = std::stoul(lower.substr(cl + 15));
      }
      if (raw.size() >= head_end + 4 + want) break;
    }
    auto sp1 = req.headers.find(' ');
    auto sp2 = req.headers.find(' ', sp1 + 1);
    req.method = req.headers.substr(0, sp1);
    req.target = req.headers.substr(sp1 + 1, sp2 - sp1 - 1);
    req.body = raw.substr(head_end + 4, want);
    return true;
  }

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<FakeRequest> requests_;
  std::thread thread_;
};

}  // namespace tessara::testing
