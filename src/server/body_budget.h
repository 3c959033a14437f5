#pragma once
// One bound on the request body bytes the server buffers for callers on other machines that sent
// no accepted credential, across all of them: the per-peer connection cap alone multiplies by the
// number of addresses a peer can use. When the bytes held this way fall back to none after a burst,
// the allocator is asked to give the freed memory back to the system.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace tessara::server {

struct Request;

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  // A burst that held at least this much is followed by a trim once nothing is held.
  static constexpr std::size_t kTrimAfter = 1024 * 1024;

  explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}

  // Bytes held for one request; given back when destroyed.
  class Hold {
   public:
    Hold(std::shared_ptr<BodyBudget> owner, std::size_t bytes) : owner_(std::move(owner)), bytes_(bytes) {}
    ~Hold() { owner_->give_back(bytes_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    // Holds `more` bytes as well; false (and nothing more held) when they do not fit.
    bool grow(std::size_t more);

   private:
    std::shared_ptr<BodyBudget> owner_;
    std::size_t bytes_;
  };

  // A hold of `bytes`, or nullptr when they do not fit beside what is held already.
  std::shared_ptr<Hold> take(std::size_t bytes);
  std::size_t in_use() const;
  std::size_t capacity() const { return capacity_; }
  // Trims finished since start, by any budget (they run on the blocking pool after a burst).
  static std::uint64_t trims_done();

 private:
  bool try_add(std::size_t bytes);
  void give_back(std::size_t bytes);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;  // the most held since the last trim
};

// Whether the body of `req` counts against the bound: a caller on another machine without an
// accepted credential.
bool body_needs_budget(const Request& req);

// The answer when the bound is full: 503, and the client may try again shortly.
inline constexpr std::string_view kBodyBudgetFullText = "Server is busy; try again shortly";
inline constexpr unsigned kBodyBudgetRetrySeconds = 5;

}  // namespace tessara::server
