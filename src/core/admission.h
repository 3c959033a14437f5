#pragma once
// Admission in front of costly work that takes shared resources (a request fanning out over many
// connection pools, say): at most `running` holders at once and at most `waiting` more parked in
// arrival order; a caller beyond that is turned away at once. A burst then gets a prompt refusal
// instead of piling up behind the resources, and the holders never outnumber what the resources
// can serve side by side. Waiters park as coroutines, not threads. A waiting coroutine that is
// destroyed or cancelled gives its place up; a ticket passes its place on to the first waiter.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/sync.h"

namespace tessara::core {

class AdmissionQueue {
 public:
  class Ticket {
   public:
    Ticket() = default;
    explicit Ticket(AdmissionQueue* q) : q_(q) {}
    Ticket(Ticket&& o) noexcept : q_(std::exchange(o.q_, nullptr)) {}
    Ticket& operator=(Ticket&& o) noexcept {
      if (this != &o) {
        release();
        q_ = std::exchange(o.q_, nullptr);
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }
    void release() {
      if (q_) std::exchange(q_, nullptr)->leave();
    }
    bool holds() const { return q_ != nullptr; }

   private:
    AdmissionQueue* q_ = nullptr;
  };

  AdmissionQueue(std::size_t running, std::size_t waiting);
  AdmissionQueue(const AdmissionQueue&) = delete;
  AdmissionQueue& operator=(const AdmissionQueue&) = delete;

  // A ticket once a place is free, in arrival order; nullopt at once when the queue is full.
  asio::awaitable<std::optional<Ticket>> enter();
  // A ticket when a place is free and nobody waits, else nullopt.
  std::optional<Ticket> try_enter();

  std::size_t running() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::shared_ptr<Wakeup> wake;
    bool granted = false;
  };
  void leave();
  void abandon(const std::shared_ptr<Waiter>& w);

  mutable std::mutex mu_;
  const std::size_t running_limit_;
  const std::size_t waiting_limit_;
  std::size_t running_ = 0;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace tessara::core
