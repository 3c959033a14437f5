#pragma once
// The interpolation manager's end of one connection to the bridge's local socket, in the test's own
// process: request lines out, reply lines in, each wait bounded.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace tessara::testing {

inline sockaddr_un unix_address(const std::filesystem::path& socket) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, socket.c_str(), std::min(socket.native().size(), sizeof a.sun_path - 1));
  return a;
}

class ManagerClient {
 public:
  explicit ManagerClient(const std::filesystem::path& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a = unix_address(socket);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~ManagerClient() { close(); }
  ManagerClient(const ManagerClient&) = delete;
  ManagerClient& operator=(const ManagerClient&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  void send(const std::string& text) { [[maybe_unused]] auto n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // The next reply line; "<closed>" at the end of the stream, "<no reply>" after 30 s of silence.
  std::string read_line() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) return "<no reply>";
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return "<closed>";
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string request(const std::string& line) {
    send(line + "\n");
    return read_line();
  }
  // The parsed reply to get_property `name` (null when the reply is not JSON).
  nlohmann::json property(const std::string& name) {
    const std::string reply = request(nlohmann::json{{"command", {"get_property", name}}}.dump());
    return nlohmann::json::parse(reply, nullptr, false);
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

}  // namespace tessara::testing
