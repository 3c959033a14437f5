#pragma once
// One request (a GET to loopback unless told) whose answer the test reads as it arrives, to show that a
// streamed body is passed on piece by piece rather than gathered first, or that the test can leave early.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace tessara::testing {

class StreamReader {
 public:
  StreamReader(std::uint16_t port, const std::string& target, const std::string& ip = "127.0.0.1",
               const std::string& method = "GET", const std::string& body = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect failed";
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + ip + "\r\n";
    if (!body.empty())
      head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    head += "\r\n" + body;
    [[maybe_unused]] auto n = ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL);
  }
  ~StreamReader() { close(); }
  // Leaves: the connection closes without waiting for the answer.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Reads until `text` has arrived (true) or the connection ends or two minutes pass (false).
  bool read_until(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (data.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Waits up to `bound` for more bytes; false once the connection has ended.
  bool read_more(std::chrono::milliseconds bound) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return true;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Everything read so far, the head included.
  std::string data;

 private:
  int fd_ = -1;
};

// The payload of a chunked answer read whole: the head and the chunk sizes taken out.
inline std::string unchunked(const std::string& raw) {
  std::string out;
  std::size_t at = raw.find("\r\n\r\n") + 4;
  while (at < raw.size()) {
    const std::size_t eol = raw.find("\r\n", at);
    if (eol == std::string::npos) break;
    const std::size_t size = std::stoul(raw.substr(at, eol - at), nullptr, 16);
    if (size == 0) break;
    out += raw.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
  return out;
}

}  // namespace tessara::testing
