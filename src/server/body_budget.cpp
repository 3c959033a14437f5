#include "server/body_budget.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/post.hpp>

#include "core/runtime.h"
#include "server/access_scope.h"
#include "server/http_types.h"

namespace tessara::server {

namespace {

// One trim at a time; a burst that ends while one runs is covered by it.
std::atomic<bool> g_trimming{false};
std::atomic<std::uint64_t> g_trims{0};

void trim_soon() {
  if (g_trimming.exchange(true)) return;
  boost::asio::post(core::blocking_pool(), [] {
    ::malloc_trim(0);
    g_trimming.store(false);
    g_trims.fetch_add(1);
  });
}

}  // namespace

bool BodyBudget::Hold::grow(std::size_t more) {
  if (!owner_->try_add(more)) return false;
  bytes_ += more;
  return true;
}

std::shared_ptr<BodyBudget::Hold> BodyBudget::take(std::size_t bytes) {
  if (!try_add(bytes)) return nullptr;
  return std::make_shared<Hold>(shared_from_this(), bytes);
}

std::uint64_t BodyBudget::trims_done() { return g_trims.load(); }

std::size_t BodyBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

bool BodyBudget::try_add(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > capacity_ - used_) return false;
  used_ += bytes;
  peak_ = std::max(peak_, used_);
  return true;
}

void BodyBudget::give_back(std::size_t bytes) {
  bool trim = false;
  {
    std::lock_guard lock(mutex_);
    used_ -= std::min(bytes, used_);
    if (used_ == 0 && peak_ >= kTrimAfter) {
      peak_ = 0;
      trim = true;
    }
  }
  if (trim) trim_soon();
}

bool body_needs_budget(const Request& req) {
  return !req.credential_accepted && access_scope_for_ip(req.peer.ip) != kScopeLocalhost;
}

}  // namespace tessara::server
