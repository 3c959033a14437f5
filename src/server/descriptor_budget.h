#pragma once
// The bound on descriptors that file answers to callers on other machines keep open. An answer
// waiting for its peer (an HTTP/2 window kept shut, a socket nobody reads) would otherwise hold its
// file for as long as the peer likes, and a few machines could take every descriptor the process
// may open: loopback, the database and imports would then fail. Past a peer's share or the whole,
// the least recently read descriptor that no read is using is closed; its answer opens the file
// again when it reads next (FileHandle).
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "server/http_types.h"

namespace tessara::server {

// What callers on other machines may hold of a process allowed `open_file_limit` descriptors:
// sockets (a quarter, at most 8192) and files of answers (an eighth, at most 4096). Together they
// stay below half the limit, so the rest is kept for loopback, accepting and the library's own
// work however many machines connect.
struct LanDescriptorShares {
  std::size_t connections = 0;
  std::size_t files = 0;
};
LanDescriptorShares lan_descriptor_shares(std::uint64_t open_file_limit);

class DescriptorBudget : public std::enable_shared_from_this<DescriptorBudget> {
 public:
  DescriptorBudget(std::size_t total, std::size_t per_peer);

  // Puts `file`, about to be sent to `peer`, under the budget (once; later calls do nothing). Its
  // descriptor counts from now on, and idle ones of others may be closed to make room.
  void enroll(FileHandle& file, const boost::asio::ip::address& peer);

  // Descriptors open now under the budget: all of them, and those of `peer`.
  std::size_t held() const;
  std::size_t held_by(const boost::asio::ip::address& peer) const;

 private:
  friend class FileHandle;
  using Order = std::list<FileHandle*>;  // least recently read first
  struct Peer {
    std::size_t held = 0;
    Order order;
  };
  using Peers = std::map<boost::asio::ip::address, Peer>;

  // The descriptor of `file` for a read, opened again when it was closed; -1 when that fails.
  int acquire(FileHandle& file);
  // The read is over: the descriptor may be closed again.
  void release(FileHandle& file);
  // The file goes: its descriptor (if open) is closed and no longer counted.
  void forget(FileHandle& file);

  // Under the lock: counts the open descriptor of `file` as the most recently read.
  void hold(FileHandle& file);
  void touch(FileHandle& file);
  // Under the lock: closes idle descriptors (into `to_close`) while `peer` is over its share or
  // all are over the whole.
  void trim(Peers::iterator peer, std::vector<int>& to_close);
  void revoke(FileHandle& file, std::vector<int>& to_close);

  const std::size_t total_;
  const std::size_t per_peer_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  Order order_;
  Peers peers_;
};

namespace detail {

// A file's place under a budget; guarded by the budget's lock.
struct BudgetPlace {
  std::shared_ptr<DescriptorBudget> budget;
  boost::asio::ip::address peer;
  bool held = false;    // its descriptor is open and counted
  bool busy = false;    // a read uses the descriptor now
  bool failed = false;  // it could not be opened again: the answer is over
  std::list<FileHandle*>::iterator in_all, in_peer;
};

}  // namespace detail

}  // namespace tessara::server
