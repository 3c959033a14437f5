#pragma once
// A loopback HTTP/1.1 peer that keeps many requests waiting at once: it reads every request it is
// sent and answers none until released (or, with a delay, until each has waited that long), so a
// test or benchmark can hold many slow answers open together. One thread; header-only.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.h"

namespace tessara::testing {

class HeldHttpServer {
 public:
  using Clock = std::chrono::steady_clock;

  // Without `delay` every request waits for release(); with it, each is answered once it has
  // waited that long. The answer is 200 with `body` as JSON.
  explicit HeldHttpServer(std::optional<std::chrono::milliseconds> delay = std::nullopt,
                          std::string body = R"({"ok":true})")
      : delay_(delay), body_(std::move(body)) {
    fd_ = listen_on_loopback(512, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~HeldHttpServer() {
    stop_ = true;
    thread_.join();
    for (auto& c : clients_) ::close(c.fd);
    ::close(fd_);
  }
  HeldHttpServer(const HeldHttpServer&) = delete;
  HeldHttpServer& operator=(const HeldHttpServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Answers every waiting request now, and every later one at once.
  void release() { released_ = true; }

  // Waits (up to `bound`) until `n` requests have arrived in full; false when they did not.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return received_ >= n; });
  }
  std::size_t answered() const { return answered_; }

 private:
  struct Client {
    int fd;
    std::string data;
    std::optional<Clock::time_point> complete_at;
  };

  static bool request_complete(const std::string& data) {
    const auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = data.substr(0, end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t want = 0;
    if (auto cl = head.find("content-length:"); cl != std::string::npos) want = std::stoul(head.substr(cl + 15));
    return data.size() >= end + 4 + want;
  }

  void answer(Client& c) {
    const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    [[maybe_unused]] auto n = ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(c.fd);
    c.fd = -1;
    ++answered_;
  }

  void serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (const auto& c : clients_) fds.push_back({c.fd, static_cast<short>(c.complete_at ? 0 : POLLIN), 0});
      ::poll(fds.data(), fds.size(), 20);
      if (fds[0].revents & POLLIN) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) clients_.push_back({c, {}, std::nullopt});
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        Client& c = clients_[i - 1];
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)) || c.complete_at) continue;
        char buf[8192];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        c.data.append(buf, static_cast<std::size_t>(n));
        if (request_complete(c.data)) {
          c.complete_at = Clock::now();
          std::lock_guard lock(mu_);
          ++received_;
          cv_.notify_all();
        }
      }
      const auto now = Clock::now();
      for (auto& c : clients_)
        if (c.fd >= 0 && c.complete_at && (released_ || (delay_ && now - *c.complete_at >= *delay_))) answer(c);
      std::erase_if(clients_, [](const Client& c) { return c.fd < 0; });
    }
  }

  std::optional<std::chrono::milliseconds> delay_;
  std::string body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  std::atomic<std::size_t> answered_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t received_ = 0;
  std::vector<Client> clients_;
  std::thread thread_;
};

}  // namespace tessara::testing
