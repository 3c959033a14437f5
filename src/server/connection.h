#pragma once
// Internal to the listener: one accepted connection, served as HTTP/1.1 or (after the client's
// connection preface) as HTTP/2 with prior knowledge.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "server/connection_options.h"
#include "server/peer_shares.h"
#include "server/router.h"

namespace tessara::server::detail {

using Socket = asio::ip::tcp::socket;

// The most a request head may take (HTTP/1.1: its bytes; HTTP/2: its fields as HPACK counts them).
inline constexpr std::size_t kHeadLimit = 64 * 1024;

// "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
inline constexpr std::string_view kH2Preface{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24};

// A connection of a peer other than loopback as the limiter sees it: what it is doing, to choose
// which to close when the limiter must make room, and how to end it. The session reports on it.
class ConnectionActivity : public std::enable_shared_from_this<ConnectionActivity> {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ConnectionActivity(asio::any_io_executor strand) : strand_(std::move(strand)) { progressed(); }

  // A request is being handled (HTTP/1.1: until its answer, an event stream's too, is sent), or no
  // longer is. A connection that is handling one is busy: the limiter takes idle ones first.
  void handler_started() { handlers_.fetch_add(1, std::memory_order_relaxed); }
  void handler_done() { handlers_.fetch_sub(1, std::memory_order_relaxed); }
  // Bytes came in or went out.
  void progressed() { last_progress_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  bool handling() const { return handlers_.load(std::memory_order_relaxed) > 0; }
  Clock::rep last_progress() const { return last_progress_.load(std::memory_order_relaxed); }

  // The connection is busy with a request while this lives (a null activity: not counted).
  class Busy {
   public:
    explicit Busy(ConnectionActivity* activity) : activity_(activity) {
      if (activity_) activity_->handler_started();
    }
    ~Busy() {
      if (activity_) activity_->handler_done();
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    ConnectionActivity* activity_;
  };

  // On the connection's strand: `socket` is the connection's socket from now on (nullptr: it is
  // gone or handed over), which ending it shuts.
  void watch(asio::ip::tcp::socket* socket);
  // Ends the connection: its socket is shut on the connection's strand, at once or as soon as one
  // is watched. What it was doing fails and it closes by its own way.
  void end();

 private:
  friend class PeerConnectionLimiter;
  void shut();

  asio::any_io_executor strand_;
  std::atomic<int> handlers_{0};
  std::atomic<Clock::rep> last_progress_{0};
  // On the strand only.
  asio::ip::tcp::socket* socket_ = nullptr;
  bool ended_ = false;
  // The limiter's, under its lock.
  asio::ip::address ip_;
  bool counted_ = false;
  std::list<std::shared_ptr<ConnectionActivity>>::iterator place_;
};

// While it lives, ending the connection (`activity`, null for loopback) shuts `socket`.
class WatchedSocket {
 public:
  WatchedSocket(ConnectionActivity* activity, asio::ip::tcp::socket& socket) : activity_(activity) {
    if (activity_) activity_->watch(&socket);
  }
  ~WatchedSocket() {
    if (activity_) activity_->watch(nullptr);
  }
  WatchedSocket(const WatchedSocket&) = delete;
  WatchedSocket& operator=(const WatchedSocket&) = delete;

 private:
  ConnectionActivity* activity_;
};

// Open connections per peer address and of all peers together, and peers refused for a while after
// abuse. Loopback peers are not counted: the desktop window and local tools are never refused.
//
// When all the places are taken, a new connection gets the place of another address's connection,
// or none:
// - An address's fair share is the whole over the addresses present (the newcomer included), and
//   never less than `floor`: a browser's few connections are its share however many machines churn.
//   One at or over its share gets no more.
// - An address over its share gives up first (an idle connection before a busy one), to one that
//   holds at least two fewer.
// - Within their shares, only idle connections are taken, from the address with the most of them. An
//   address in use (busy with a request or an answer, and within the floor: a browser's event stream,
//   video and page loads) gives up its idle ones only after those of addresses that merely hold
//   theirs, and gets a place from those whenever it asks. Otherwise a newcomer is owed one only by an
//   address with at least two more idle connections than itself, so no two take a place back and
//   forth.
// - An address that holds nothing always gets in: in the same order, and when no connection is idle
//   anywhere, a busy one of the address that holds the most.
// Among equals the connection that has moved no byte for longest goes.
class PeerConnectionLimiter {
 public:
  explicit PeerConnectionLimiter(std::size_t max_per_peer, std::size_t max_total = SIZE_MAX,
                                 std::size_t floor = kLanConnectionFloor)
      : shares_(max_total, max_per_peer), per_peer_(max_per_peer), floor_(floor) {}

  // Refuses new connections of `ip` for `how_long` (a peer whose connection was ended for header
  // blocks past the bound: it would reconnect at once, and each session it opens costs far more
  // than the accept and close that refuse it).
  void cool_down(const asio::ip::address& ip, std::chrono::steady_clock::duration how_long);

  // Holds one of a peer's places until destroyed (empty when the peer is not counted).
  class Slot {
   public:
    Slot() = default;
    Slot(std::shared_ptr<PeerConnectionLimiter> owner, std::shared_ptr<ConnectionActivity> activity)
        : owner_(std::move(owner)), activity_(std::move(activity)) {}
    Slot(Slot&& o) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->release(*activity_);
    }
    // The connection's record for the session to report on (null for loopback).
    const std::shared_ptr<ConnectionActivity>& activity() const { return activity_; }

   private:
    std::shared_ptr<PeerConnectionLimiter> owner_;
    std::shared_ptr<ConnectionActivity> activity_;
  };

  // A place for a new connection of `ip` served on `strand`, or nullopt when the peer already holds
  // the maximum, or all places are taken and it holds its fair share.
  static std::optional<Slot> acquire(const std::shared_ptr<PeerConnectionLimiter>& self, const asio::ip::address& ip,
                                     const asio::any_io_executor& strand);

 private:
  void release(ConnectionActivity& connection);
  // Under the lock, all places taken: the connection to close for a new one of `ip`, no longer
  // counted, or null when `ip` is owed none.
  std::shared_ptr<ConnectionActivity> make_room_for(const asio::ip::address& ip);
  void uncount(ConnectionActivity& connection);

  PeerShares shares_;
  const std::size_t per_peer_;
  const std::size_t floor_;
  std::mutex mutex_;
  std::map<asio::ip::address, std::list<std::shared_ptr<ConnectionActivity>>> open_;  // oldest first
  std::map<asio::ip::address, std::chrono::steady_clock::time_point> cooling_;  // refused until then
};

// Reads the first bytes, picks the protocol and serves the connection until it ends.
asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router, PeerAddress peer,
                                       ConnectionOptions options, PeerConnectionLimiter::Slot slot);

// `initial` holds bytes already read from the socket; `activity` is the connection's record (null
// for loopback).
asio::awaitable<void> serve_http1(Socket socket, std::string initial, std::shared_ptr<const Router> router,
                                  PeerAddress peer, const ConnectionOptions& options,
                                  std::shared_ptr<ConnectionActivity> activity);
asio::awaitable<void> serve_h2(Socket socket, std::string initial, std::shared_ptr<const Router> router,
                               PeerAddress peer, const ConnectionOptions& options,
                               std::shared_ptr<ConnectionActivity> activity);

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
