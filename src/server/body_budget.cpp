/*
 * Request bytes are counted per peer address in two separate accounts. A caller takes a Hold,
 * grows or shrinks it as bytes come and go, and its destructor returns the rest. The accounts
 * change only in try_add and give_back, under one mutex, where an account's total moves together
 * with the peer's own entry.
 */
#include "server/body_budget.h"

#include <algorithm>

#include "server/access_scope.h"
#include "server/http_types.h"
#include "server/router.h"

namespace tessara::server {

bool BodyBudget::Hold::grow(std::size_t more) {
  if (!owner_->try_add(pool_, peer_, more)) return false;
  bytes_ += more;
  memory_.add(more);
  return true;
}

void BodyBudget::Hold::shrink(std::size_t less) {
  // Clamping to this hold's own bytes keeps it from returning what another hold of the same
  // address has charged.
  less = std::min(less, bytes_);
  owner_->give_back(pool_, peer_, less);
  bytes_ -= less;
  memory_.remove(less);
}

std::shared_ptr<BodyBudget::Hold> BodyBudget::take(const boost::asio::ip::address& peer, std::size_t bytes,
                                                   Pool pool) {
  // The bytes are charged here; the Hold only records them and returns them later. It shares
  // ownership of the budget, which must therefore itself live in a shared_ptr.
  if (!try_add(pool, peer, bytes)) return nullptr;
  return std::make_shared<Hold>(shared_from_this(), pool, peer, bytes);
}

std::size_t BodyBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return accounts_[0].used + accounts_[1].used;
}

std::size_t BodyBudget::in_use(Pool pool) const {
  std::lock_guard lock(mutex_);
  return accounts_[static_cast<int>(pool)].used;
}

std::size_t BodyBudget::in_use(const boost::asio::ip::address& peer) const {
  std::lock_guard lock(mutex_);
  std::size_t total = 0;
  for (const auto& a : accounts_) {
    auto it = a.peers.find(peer);
    if (it != a.peers.end()) total += it->second;
  }
  return total;
}

bool BodyBudget::try_add(Pool pool, const boost::asio::ip::address& peer, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  Account& a = accounts_[static_cast<int>(pool)];
  auto it = a.peers.find(peer);
  const std::size_t mine = it == a.peers.end() ? 0 : it->second;
  // Subtracting rather than adding keeps a huge request from wrapping past the limit. With a limit
  // of 100 and 70 held, 30 more fits and 31 does not.
  if (bytes > a.per_peer - std::min(mine, a.per_peer)) return false;
  if (bytes > a.capacity - std::min(a.used, a.capacity)) {
    // Past the capacity only from the overflow, and only for an address that holds nothing or
    // stays within an even split among those holding some: the addresses that filled the pool
    // cannot starve one that arrives after them.
    if (bytes > a.capacity + a.overflow - std::min(a.used, a.capacity + a.overflow)) return false;
    const std::size_t present = a.peers.size() + (mine == 0 ? 1 : 0);
    // With a capacity of 1000 and four addresses present, one holding 200 may add 50 (250 * 4 =
    // 1000) but not 51.
    if (mine > 0 && (mine + bytes) * present > a.capacity) return false;
  }
  // No entry is made for zero bytes, since the count of addresses present relies on each entry
  // holding something.
  if (bytes == 0) return true;
  if (it == a.peers.end()) it = a.peers.emplace(peer, 0).first;
  it->second += bytes;
  a.used += bytes;
  return true;
}

void BodyBudget::give_back(Pool pool, const boost::asio::ip::address& peer, std::size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mutex_);
  Account& a = accounts_[static_cast<int>(pool)];
  a.used -= std::min(bytes, a.used);
  auto it = a.peers.find(peer);
  if (it == a.peers.end()) return;
  it->second -= std::min(bytes, it->second);
  if (it->second == 0) a.peers.erase(it);
}

BodyBudget::Pool body_pool_for_limit(std::size_t route_body_limit) {
  return route_body_limit <= kSmallBodyLimit ? BodyBudget::Pool::OpenRoutes : BodyBudget::Pool::Shared;
}

bool body_needs_budget(const Request& req) {
  return !req.credential_accepted && access_scope_for_ip(req.peer.ip) != kScopeLocalhost;
}

}  // namespace tessara::server
