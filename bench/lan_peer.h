#pragma once
// Plain clients of the program as peers on the local network or on loopback: the addresses they
// call from, blocking HTTP/1.1 requests read to the end, and the request header type of nghttp2.
//
// With BENCH_LAN_PREFIX set (e.g. "10.203.0."), the program is reached at PREFIX1 from PREFIX2,
// PREFIX3, ...: callers on another machine for its access rules. Only inside a network namespace of
// the script's own, whose loopback device carries those addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tessara::bench {

// The LAN address prefix (BENCH_LAN_PREFIX), or "" for loopback.
inline std::string lan_prefix() {
  const char* p = std::getenv("BENCH_LAN_PREFIX");
  return p ? p : "";
}
// The address clients connect to, and the one the `n`-th client address (n >= 2) is.
inline std::string server_address() { return lan_prefix().empty() ? "127.0.0.1" : lan_prefix() + "1"; }
inline std::string address(int n) {
  return (lan_prefix().empty() ? std::string("127.0.0.") : lan_prefix()) + std::to_string(n);
}

// A connection from `from` (a loopback address) to the server; -1 when it failed. Connecting,
// each read and each write give up after `guard_s` seconds.
inline int connect_from(const char* from, std::uint16_t port, int guard_s = 60) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  // Clients on 127.0.0.0/8 reach the server on 127.0.0.1 (it listens there too in LAN mode).
  ::inet_pton(AF_INET, std::string_view(from).starts_with("127.") ? "127.0.0.1" : server_address().c_str(),
              &dst.sin_addr);
  const timeval guard{guard_s, 0};
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The answer read to the end of the connection (at most 64 KiB of it); "" when there was none.
inline std::string read_reply(int fd) {
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    reply.append(buf, static_cast<std::size_t>(n));
    if (reply.size() > 64 * 1024) break;
  }
  return reply;
}

// The status of an answer; 0 when it is none.
inline int status_of(const std::string& reply) {
  return reply.size() > 12 && reply.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

// The status of the answer read to the end of the connection; 0 when there was none.
inline int read_status(int fd) { return status_of(read_reply(fd)); }

// One request with Connection: close on a fresh connection; its status, 0 when it failed. A server
// that answers before the whole body is sent is still read.
inline int exchange(const char* from, std::uint16_t port, const std::string& head, const std::string& body = {}) {
  const int fd = connect_from(from, port);
  if (fd < 0) return 0;
  send_all(fd, head.data(), head.size()) && send_all(fd, body.data(), body.size());
  const int status = read_status(fd);
  ::close(fd);
  return status;
}

inline std::string post_head(const char* path, std::size_t length, bool close = true) {
  return std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         (close ? "Connection: close\r\n" : "") + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}
inline const std::string kHealth = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// A request header for nghttp2, pointing at `name` and `value` (which outlive the submit).
inline nghttp2_nv nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace tessara::bench
