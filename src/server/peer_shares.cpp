#include "server/peer_shares.h"

#include <algorithm>

namespace tessara::server {

PeerShares::PeerShares(std::size_t total, std::size_t per_peer)
    : total_(std::max<std::size_t>(total, 1)), per_peer_(std::max<std::size_t>(per_peer, 1)) {}

PeerShares::Room PeerShares::room_for(const boost::asio::ip::address& peer) const {
  const std::size_t mine = held_by(peer);
  if (mine >= per_peer_) return Room::None;
  if (held_ < total_) return Room::Free;
  if (mine == 0) return Room::OverTotal;
  const std::size_t present = by_peer_.size();
  if (mine * present >= total_) return Room::None;  // at or over its fair share
  // One more of its own for one fewer of the heaviest would only swap their places, and the two
  // could then take it back from each other for ever.
  const std::size_t most = peers_holding_.empty() ? 0 : peers_holding_.rbegin()->first;
  if (mine + 1 >= most) return Room::None;
  return Room::OverTotal;
}

void PeerShares::add(const boost::asio::ip::address& peer) {
  auto& mine = by_peer_[peer];
  recount(mine, mine + 1);
  ++mine;
  ++held_;
}

void PeerShares::remove(const boost::asio::ip::address& peer) {
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return;
  recount(it->second, it->second - 1);
  --held_;
  if (--it->second == 0) by_peer_.erase(it);
}

std::size_t PeerShares::held_by(const boost::asio::ip::address& peer) const {
  auto it = by_peer_.find(peer);
  return it == by_peer_.end() ? 0 : it->second;
}

std::size_t PeerShares::most_besides(const boost::asio::ip::address& peer) const {
  if (peers_holding_.empty()) return 0;
  auto top = peers_holding_.rbegin();
  // `peer` alone at the top: the next count down is the most of the others.
  if (top->second == 1 && held_by(peer) == top->first) return std::next(top) == peers_holding_.rend() ? 0 : std::next(top)->first;
  return top->first;
}

void PeerShares::recount(std::size_t from, std::size_t to) {
  if (from > 0) {
    auto it = peers_holding_.find(from);
    if (--it->second == 0) peers_holding_.erase(it);
  }
  if (to > 0) ++peers_holding_[to];
}

StreamBudget::Place& StreamBudget::Place::operator=(Place&& o) noexcept {
  if (this != &o) {
    reset();
    owner_ = std::move(o.owner_);
    peer_ = o.peer_;
  }
  return *this;
}

void StreamBudget::Place::reset() {
  if (owner_) owner_->give_back(peer_);
  owner_.reset();
}

std::optional<StreamBudget::Place> StreamBudget::take(const boost::asio::ip::address& peer) {
  std::lock_guard lock(mutex_);
  switch (shares_.room_for(peer)) {
    case PeerShares::Room::None:
      return std::nullopt;
    case PeerShares::Room::Free:
      break;
    case PeerShares::Room::OverTotal: {
      // Owed a place beyond the whole: it comes from the overflow, whose last places only an
      // address that holds none may take.
      const std::size_t over = shares_.held() - std::min(shares_.held(), shares_.total());
      const std::size_t limit = shares_.held_by(peer) == 0 ? overflow_ : overflow_ - std::min(newcomers_, overflow_);
      if (over >= limit) return std::nullopt;
      break;
    }
  }
  shares_.add(peer);
  return Place(shared_from_this(), peer);
}

std::size_t StreamBudget::held() const {
  std::lock_guard lock(mutex_);
  return shares_.held();
}

std::size_t StreamBudget::held_by(const boost::asio::ip::address& peer) const {
  std::lock_guard lock(mutex_);
  return shares_.held_by(peer);
}

void StreamBudget::give_back(const boost::asio::ip::address& peer) {
  std::lock_guard lock(mutex_);
  shares_.remove(peer);
}

}  // namespace tessara::server
