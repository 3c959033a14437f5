#pragma once
// What each address on the network holds of a bound that all of them share (connections, HTTP/2
// streams). A full bound still takes an address that holds less than its fair share (the whole over
// the addresses present, itself included) and at least two less than the address that holds the
// most, and always an address that holds nothing: however many addresses fill the bound, a newcomer
// gets in, while no address can grow at another's cost beyond an even split.
#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace tessara::server {

class PeerShares {
 public:
  PeerShares(std::size_t total, std::size_t per_peer);

  enum class Room {
    Free,       // the whole and the address's own share have room
    OverTotal,  // the whole is full, but the address is owed a place: the caller makes room, or goes over
    None,
  };
  Room room_for(const boost::asio::ip::address& peer) const;

  void add(const boost::asio::ip::address& peer);
  void remove(const boost::asio::ip::address& peer);

  std::size_t total() const { return total_; }
  std::size_t held() const { return held_; }
  std::size_t held_by(const boost::asio::ip::address& peer) const;
  // How many addresses hold any.
  std::size_t addresses() const { return by_peer_.size(); }
  // The most that an address other than `peer` holds (0 when none does).
  std::size_t most_besides(const boost::asio::ip::address& peer) const;

 private:
  void recount(std::size_t from, std::size_t to);

  const std::size_t total_;
  const std::size_t per_peer_;
  std::size_t held_ = 0;
  std::map<boost::asio::ip::address, std::size_t> by_peer_;
  std::map<std::size_t, std::size_t> peers_holding_;  // how many addresses hold each count (above zero)
};

// The HTTP/2 streams that callers on other machines keep open at once. Each holds its request and
// answer in memory (about 4 KiB) for as long as its peer leaves the answer unread, and a peer can
// keep its windows shut forever: without this bound the memory they hold would grow with the number
// of connections the open-file limit allows. Past it a new stream is refused (REFUSED_STREAM), which
// clients may retry; a stream counts until it is gone.
// The places an address is owed past the full whole (PeerShares) come from a fixed overflow: fair
// shares taken one after another add up to about the whole times ln(addresses / (whole / share)),
// so without it the sum would grow with the number of addresses. A quarter of the overflow is kept
// for addresses that hold no stream: each takes one place from it, so newcomers get in until that
// many addresses have come. All streams together never exceed the whole plus the overflow.
class StreamBudget : public std::enable_shared_from_this<StreamBudget> {
 public:
  StreamBudget(std::size_t total, std::size_t per_peer) : StreamBudget(total, per_peer, total) {}
  StreamBudget(std::size_t total, std::size_t per_peer, std::size_t overflow)
      : shares_(total, per_peer), overflow_(overflow), newcomers_(std::max<std::size_t>(overflow / 4, 1)) {}

  // A stream's place under the budget, given back when destroyed (empty: not counted).
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept = default;
    Place& operator=(Place&& o) noexcept;
    ~Place() { reset(); }
    explicit operator bool() const { return owner_ != nullptr; }
    void reset();

   private:
    friend class StreamBudget;
    Place(std::shared_ptr<StreamBudget> owner, boost::asio::ip::address peer)
        : owner_(std::move(owner)), peer_(peer) {}
    std::shared_ptr<StreamBudget> owner_;
    boost::asio::ip::address peer_;
  };

  // A place for a new stream of `peer`, or nullopt when none is left for it.
  std::optional<Place> take(const boost::asio::ip::address& peer);

  std::size_t held() const;
  std::size_t held_by(const boost::asio::ip::address& peer) const;
  // The most that can ever be held at once: the whole and the overflow.
  std::size_t bound() const { return shares_.total() + overflow_; }

 private:
  void give_back(const boost::asio::ip::address& peer);
  mutable std::mutex mutex_;
  PeerShares shares_;
  const std::size_t overflow_;
  const std::size_t newcomers_;  // of the overflow, kept for addresses that hold no stream
};

}  // namespace tessara::server
