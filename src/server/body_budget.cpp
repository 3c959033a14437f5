#include "server/body_budget.h"

#include <algorithm>

#include "server/access_scope.h"
#include "server/http_types.h"

namespace tessara::server {

bool BodyBudget::Hold::grow(std::size_t more) {
  if (!owner_->try_add(peer_, more)) return false;
  bytes_ += more;
  memory_.add(more);
  return true;
}

void BodyBudget::Hold::shrink(std::size_t less) {
  less = std::min(less, bytes_);
  owner_->give_back(peer_, less);
  bytes_ -= less;
  memory_.remove(less);
}

std::shared_ptr<BodyBudget::Hold> BodyBudget::take(const boost::asio::ip::address& peer, std::size_t bytes) {
  if (!try_add(peer, bytes)) return nullptr;
  return std::make_shared<Hold>(shared_from_this(), peer, bytes);
}

std::size_t BodyBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t BodyBudget::in_use(const boost::asio::ip::address& peer) const {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second;
}

bool BodyBudget::try_add(const boost::asio::ip::address& peer, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > capacity_ - used_) return false;
  auto it = peers_.find(peer);
  const std::size_t mine = it == peers_.end() ? 0 : it->second;
  if (bytes > per_peer_ - std::min(mine, per_peer_)) return false;
  if (bytes == 0) return true;
  if (it == peers_.end()) it = peers_.emplace(peer, 0).first;
  it->second += bytes;
  used_ += bytes;
  return true;
}

void BodyBudget::give_back(const boost::asio::ip::address& peer, std::size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mutex_);
  used_ -= std::min(bytes, used_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  it->second -= std::min(bytes, it->second);
  if (it->second == 0) peers_.erase(it);
}

bool body_needs_budget(const Request& req) {
  return !req.credential_accepted && access_scope_for_ip(req.peer.ip) != kScopeLocalhost;
}

}  // namespace tessara::server
