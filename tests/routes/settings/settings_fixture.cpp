/*
 * Reads the library's event stream over a plain loopback socket, so that tests can check which
 * events were announced and in what order. The constructor connects, sends the request and returns
 * once the greeting has arrived; next() then collects the data of events of one type. Both use one
 * buffer, where an incomplete line waits for the next read and events after the last one returned
 * wait for the next call. Events of other types are dropped as they are passed.
 */
#include "settings_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tessara::routes::settings::testing {

EventReader::EventReader(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  const std::string req = "GET /api/library/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL turns a closed connection into an error here instead of a SIGPIPE that would end
  // the test program.
  if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
    throw std::runtime_error("send failed");
  // The greeting frame tells that the subscription exists, so no later event can be missed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (buffer_.find("connected") == std::string::npos || buffer_.find("\n\n", buffer_.find("connected")) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error("no greeting on the event stream");
    pollfd p{fd_, POLLIN, 0};
    // Waking at least once a second lets the loop look at its deadline while the stream is silent.
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("event stream closed");
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
  buffer_.clear();
}

EventReader::~EventReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<core::Json> EventReader::next(const std::string& type, std::size_t n) {
  std::vector<core::Json> out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (out.size() < n && std::chrono::steady_clock::now() < end) {
    // Whole "data: {...}" lines (chunk sizes of the chunked body sit on lines of their own).
    for (auto at = buffer_.find("data: "); at != std::string::npos; at = buffer_.find("data: ")) {
      auto nl = buffer_.find('\n', at);
      if (nl == std::string::npos) break;
      // The 6 is the length of "data: ".
      auto event = core::Json::parse(buffer_.substr(at + 6, nl - at - 6), nullptr, false);
      buffer_.erase(0, nl + 1);
      if (event.is_object() && event.value("type", "") == type) out.push_back(event["data"]);
      if (out.size() == n) return out;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(fd_, buf, sizeof buf);
    if (got <= 0) break;
    buffer_.append(buf, static_cast<std::size_t>(got));
  }
  // After a timeout or a closed stream this holds fewer than n events, which the caller's
  // comparison then reports.
  return out;
}

}  // namespace tessara::routes::settings::testing
