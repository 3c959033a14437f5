#pragma once
// One bound on the request bytes the server holds for callers on other machines that sent no
// accepted credential (buffered bodies, HTTP/2 stream heads and the data queued for them): the
// per-peer connection cap alone multiplies by the number of addresses a peer can use. Each peer
// address first has a share of its own, so one machine cannot take the whole bound and turn every
// other device's login away. Bytes are charged as they arrive, never from an announced length.
// The routes anyone may write to without a credential (sign-in, the token check, the pairing
// exchange) draw on a small pool of their own, which the other requests cannot take: however many
// addresses fill the shared bound, that pool stays free. The pool has a share per address too, and
// once about 128 addresses (kOpenRouteReserve / kOpenRouteReservePerPeer) have filled it, a second
// fixed pool (kOpenRouteOverflow) still funds an address that holds nothing of it, or one that stays
// within its fair share (the pool over the addresses holding some, itself included): a device
// that arrives after the pool filled still signs in, over HTTP/1.1 and HTTP/2 alike (an HTTP/2
// stream is charged about 9 KiB from its head on, more than whatever a full pool has left), and
// all together never hold more than the two pools. This machine is never charged, so its sign-in
// does not depend on either.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "server/connection_options.h"
#include "server/memory_return.h"

namespace tessara::server {

struct Request;

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  enum class Pool { Shared, OpenRoutes };

  BodyBudget(std::size_t capacity, std::size_t per_peer, std::size_t open_reserve = kOpenRouteReserve,
             std::size_t open_reserve_per_peer = kOpenRouteReservePerPeer,
             std::size_t open_overflow = kOpenRouteOverflow)
      : accounts_{Account{capacity, per_peer, 0, 0, {}},
                  Account{open_reserve, open_reserve_per_peer, open_overflow, 0, {}}} {}

  // Bytes held for one request of one peer; given back when destroyed.
  class Hold {
   public:
    Hold(std::shared_ptr<BodyBudget> owner, Pool pool, boost::asio::ip::address peer, std::size_t bytes)
        : owner_(std::move(owner)), pool_(pool), peer_(peer), bytes_(bytes), memory_(bytes) {}
    ~Hold() { owner_->give_back(pool_, peer_, bytes_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    // Holds `more` bytes as well; false (and nothing more held) when they do not fit.
    bool grow(std::size_t more);
    // Gives `less` of the held bytes back early (a piece the handler has taken).
    void shrink(std::size_t less);
    std::size_t bytes() const { return bytes_; }

   private:
    std::shared_ptr<BodyBudget> owner_;
    Pool pool_;
    boost::asio::ip::address peer_;
    std::size_t bytes_;
    HeldMemory memory_;
  };

  // A hold of `bytes` for `peer` in `pool`, or nullptr when they do not fit beside what the peer
  // and everyone hold there already.
  std::shared_ptr<Hold> take(const boost::asio::ip::address& peer, std::size_t bytes, Pool pool = Pool::Shared);
  // Held in both pools together, or in one.
  std::size_t in_use() const;
  std::size_t in_use(const boost::asio::ip::address& peer) const;
  std::size_t in_use(Pool pool) const;
  std::size_t capacity() const { return accounts_[0].capacity; }
  std::size_t per_peer() const { return accounts_[0].per_peer; }

 private:
  struct Account {
    std::size_t capacity;
    std::size_t per_peer;
    // What may be held past the capacity, by an address that holds nothing or stays within its
    // fair share.
    std::size_t overflow;
    std::size_t used = 0;
    std::map<boost::asio::ip::address, std::size_t> peers;
  };
  bool try_add(Pool pool, const boost::asio::ip::address& peer, std::size_t bytes);
  void give_back(Pool pool, const boost::asio::ip::address& peer, std::size_t bytes);

  mutable std::mutex mutex_;
  Account accounts_[2];
};

// The pool a buffered route's body draws on: the open routes are those registered with the small
// limit.
BodyBudget::Pool body_pool_for_limit(std::size_t route_body_limit);

// Whether the body of `req` counts against the bound: a caller on another machine without an
// accepted credential.
bool body_needs_budget(const Request& req);

// The answer when the bound is full: 503, and the client may try again shortly.
inline constexpr std::string_view kBodyBudgetFullText = "Server is busy; try again shortly";
inline constexpr unsigned kBodyBudgetRetrySeconds = 5;

}  // namespace tessara::server
