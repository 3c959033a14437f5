#pragma once
// Internal to the listener: one accepted connection, served as HTTP/1.1 or (after the client's
// connection preface) as HTTP/2 with prior knowledge.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "server/connection_options.h"
#include "server/router.h"

namespace tessara::server::detail {

using Socket = asio::ip::tcp::socket;

// The most a request head may take (HTTP/1.1: its bytes; HTTP/2: its fields as HPACK counts them).
inline constexpr std::size_t kHeadLimit = 64 * 1024;

// "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
inline constexpr std::string_view kH2Preface{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24};

// Open connections per peer address and of all peers together, and peers refused for a while after
// abuse. Loopback peers are not counted: the desktop window and local tools are never refused.
class PeerConnectionLimiter {
 public:
  explicit PeerConnectionLimiter(std::size_t max_per_peer, std::size_t max_total = SIZE_MAX)
      : max_(max_per_peer), max_total_(max_total) {}

  // Refuses new connections of `ip` for `how_long` (a peer whose connection was ended for header
  // blocks past the bound: it would reconnect at once, and each session it opens costs far more
  // than the accept and close that refuse it).
  void cool_down(const asio::ip::address& ip, std::chrono::steady_clock::duration how_long);

  // Holds one of a peer's places until destroyed (empty when the peer is not counted).
  class Slot {
   public:
    Slot() = default;
    Slot(std::shared_ptr<PeerConnectionLimiter> owner, asio::ip::address ip) : owner_(std::move(owner)), ip_(ip) {}
    Slot(Slot&& o) noexcept : owner_(std::move(o.owner_)), ip_(o.ip_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->release(ip_);
    }

   private:
    std::shared_ptr<PeerConnectionLimiter> owner_;
    asio::ip::address ip_;
  };

  // A place for a new connection of `ip`, or nullopt when the peer (or all peers together) already
  // hold the maximum.
  static std::optional<Slot> acquire(const std::shared_ptr<PeerConnectionLimiter>& self, const asio::ip::address& ip);

 private:
  void release(const asio::ip::address& ip);
  std::size_t max_;
  std::size_t max_total_;
  std::size_t total_ = 0;
  std::mutex mutex_;
  std::map<asio::ip::address, std::size_t> open_;
  std::map<asio::ip::address, std::chrono::steady_clock::time_point> cooling_;  // refused until then
};

// Reads the first bytes, picks the protocol and serves the connection until it ends.
asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router, PeerAddress peer,
                                       ConnectionOptions options, PeerConnectionLimiter::Slot slot);

// `initial` holds bytes already read from the socket.
asio::awaitable<void> serve_http1(Socket socket, std::string initial, std::shared_ptr<const Router> router,
                                  PeerAddress peer, const ConnectionOptions& options);
asio::awaitable<void> serve_h2(Socket socket, std::string initial, std::shared_ptr<const Router> router,
                               PeerAddress peer, const ConnectionOptions& options);

// The Date header value of the current second. The view stays valid on this thread until the next
// call of either.
std::string current_http_date();
std::string_view current_http_date_view();

// Length of a response body as sent (files: their range; streams: the Content-Length their
// handler set, else unknown).
std::optional<std::uint64_t> body_length(const Response& r);
// Statuses that never carry a body.
inline bool status_has_no_body(unsigned s) { return s < 200 || s == 204 || s == 304; }

}  // namespace tessara::server::detail
