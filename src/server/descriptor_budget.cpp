/*
 * Keeps the open descriptors of enrolled files within a limit per peer and one in total by closing
 * the longest unread idle ones. A file enters through enroll; after that a read is bracketed by
 * acquire, which marks it busy and reopens it if needed, and release, which lets it be closed
 * again. Counts, list order and a file's place change together under one mutex. Descriptors to
 * close are gathered in a local vector and closed once the lock is dropped, so a slow close holds
 * up no other file.
 */
#include "server/descriptor_budget.h"

#include <unistd.h>

#include <algorithm>

namespace tessara::server {

namespace {
constexpr std::size_t kMaxLanConnections = 8192;
constexpr std::size_t kMaxLanFiles = 4096;
// Assumed when the limit cannot be read.
constexpr std::uint64_t kUsualOpenFileLimit = 1024;

void close_all(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}
}  // namespace

// A limit of 1024, or 0 for unknown, gives 256 connections and 128 files; from 32768 up both caps
// apply. Clamping comes before the cast, so a huge limit cannot wrap in a narrower size_t.
LanDescriptorShares lan_descriptor_shares(std::uint64_t open_file_limit) {
  const std::uint64_t limit = open_file_limit ? open_file_limit : kUsualOpenFileLimit;
  LanDescriptorShares out;
  out.connections = static_cast<std::size_t>(std::clamp<std::uint64_t>(limit / 4, 1, kMaxLanConnections));
  out.files = static_cast<std::size_t>(std::clamp<std::uint64_t>(limit / 8, 1, kMaxLanFiles));
  return out;
}

DescriptorBudget::DescriptorBudget(std::size_t total, std::size_t per_peer)
    : total_(std::max<std::size_t>(total, 1)), per_peer_(std::max<std::size_t>(per_peer, 1)) {}

void DescriptorBudget::enroll(FileHandle& file, const boost::asio::ip::address& peer) {
  if (file.place_) return;
  file.place_ = std::make_unique<detail::BudgetPlace>();
  file.place_->budget = shared_from_this();
  file.place_->peer = peer;
  std::vector<int> to_close;
  {
    std::lock_guard lock(mutex_);
    if (file.fd_ < 0) {
      file.place_->failed = true;
      return;
    }
    hold(file);
    // The new file is idle, so when all others are busy it is itself the one closed; acquire opens
    // it again at its first read.
    trim(peers_.find(peer), to_close);
  }
  close_all(to_close);
}

std::size_t DescriptorBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t DescriptorBudget::held_by(const boost::asio::ip::address& peer) const {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.held;
}

int DescriptorBudget::acquire(FileHandle& file) {
  auto& place = *file.place_;
  {
    std::lock_guard lock(mutex_);
    if (place.failed) return -1;
    place.busy = true;  // from here on nobody closes it
    if (place.held) {
      touch(file);
      return file.fd_;
    }
  }
  // Opened outside the lock: other answers' reads go on meanwhile.
  const int fd = file.reopen();
  std::vector<int> to_close;
  {
    std::lock_guard lock(mutex_);
    if (fd < 0) {
      place.busy = false;
      // Final: later reads of this file get -1 without another attempt to open it.
      place.failed = true;
      return -1;
    }
    file.fd_ = fd;
    hold(file);
    // This file is busy, so trim cannot pick the descriptor about to be returned.
    trim(peers_.find(place.peer), to_close);
  }
  close_all(to_close);
  return fd;
}

void DescriptorBudget::release(FileHandle& file) {
  std::vector<int> to_close;
  {
    std::lock_guard lock(mutex_);
    file.place_->busy = false;
    // Room made while every other descriptor was being read is made now.
    if (file.place_->held) trim(peers_.find(file.place_->peer), to_close);
  }
  close_all(to_close);
}

void DescriptorBudget::forget(FileHandle& file) {
  std::vector<int> to_close;
  {
    std::lock_guard lock(mutex_);
    if (file.place_->held) revoke(file, to_close);
  }
  close_all(to_close);
}

void DescriptorBudget::hold(FileHandle& file) {
  auto& place = *file.place_;
  auto& peer = peers_[place.peer];
  place.in_all = order_.insert(order_.end(), &file);
  place.in_peer = peer.order.insert(peer.order.end(), &file);
  place.held = true;
  ++peer.held;
  ++held_;
}

void DescriptorBudget::touch(FileHandle& file) {
  auto& place = *file.place_;
  // Splicing keeps list iterators valid, so in_all and in_peer still serve revoke.
  order_.splice(order_.end(), order_, place.in_all);
  auto& peer = peers_.find(place.peer)->second;
  peer.order.splice(peer.order.end(), peer.order, place.in_peer);
}

void DescriptorBudget::trim(Peers::iterator peer, std::vector<int>& to_close) {
  auto first_idle = [](const Order& order) -> FileHandle* {
    for (FileHandle* f : order)
      if (!f->place_->busy) return f;
    return nullptr;
  };
  // The peer's own first: a machine over its share gives up its own descriptors, not others'.
  // (Its count never reaches zero here, so the entry stays.)
  while (peer != peers_.end() && peer->second.held > per_peer_) {
    FileHandle* victim = first_idle(peer->second.order);
    if (!victim) break;
    revoke(*victim, to_close);
  }
  while (held_ > total_) {
    FileHandle* victim = first_idle(order_);
    // With everything busy the count stays above the limit until a release trims again.
    if (!victim) break;
    revoke(*victim, to_close);
  }
}

// Needs place.held to be true, since the list iterators are valid only then. The peer's entry goes
// with its last descriptor, so an iterator to it must not be used afterwards.
void DescriptorBudget::revoke(FileHandle& file, std::vector<int>& to_close) {
  auto& place = *file.place_;
  auto peer = peers_.find(place.peer);
  order_.erase(place.in_all);
  peer->second.order.erase(place.in_peer);
  place.held = false;
  --held_;
  if (--peer->second.held == 0) peers_.erase(peer);
  to_close.push_back(file.fd_);
  file.fd_ = -1;
}

}  // namespace tessara::server
