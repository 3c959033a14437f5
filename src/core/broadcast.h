#pragma once
// A broadcast channel with a fixed number of slots. Every receiver sees every message sent after it
// subscribed, in the order the sends took the channel lock. Senders never wait: when the slots are
// full the oldest message is overwritten, and a receiver that had not read it yet learns how many it
// lost (a lag) and goes on with the oldest message still held. A send with no receiver is dropped.
// The channel closes when its last sender handle goes away or on close(); receivers still get the
// messages held at that point, then Closed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/sync.h"

namespace tessara::core {

enum class RecvStatus { Value, Lagged, Closed, Empty };

template <class T>
struct RecvResult {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> value;    // with Value
  std::uint64_t lagged = 0;  // with Lagged: messages overwritten before this receiver read them
};

template <class T>
class Broadcast {
  struct State {
    explicit State(std::size_t capacity) : slots(capacity) {}
    std::mutex mutex;
    std::vector<std::optional<T>> slots;
    std::uint64_t head = 0;  // sequence number of the next message
    std::size_t receivers = 0;
    std::size_t senders = 1;
    bool closed = false;
    std::vector<std::shared_ptr<Wakeup>> waiting;  // receivers inside recv
  };

 public:
  // One subscription. A receiver is read by one coroutine at a time; different receivers are
  // independent of one another and of the senders.
  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept
        : state_(std::move(other.state_)), next_(other.next_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
        next_ = other.next_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Never waits: Empty when nothing is there yet.
    RecvResult<T> try_recv() {
      std::lock_guard lock(state_->mutex);
      return take_locked();
    }

    // The next message, a lag report or Closed.
    asio::awaitable<RecvResult<T>> recv() {
      auto r = co_await recv_impl(std::nullopt);
      co_return std::move(*r);
    }

    // As recv(), or nullopt when the deadline passes first. A message that is already there is
    // returned even after the deadline.
    asio::awaitable<std::optional<RecvResult<T>>> recv_until(SteadyClock::time_point deadline) {
      co_return co_await recv_impl(deadline);
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> state, std::uint64_t next) : state_(std::move(state)), next_(next) {}

    void release() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        if (--state_->receivers == 0) {
          // Nobody can read the held messages any more; free them.
          for (auto& slot : state_->slots) slot.reset();
        }
      }
      state_.reset();  // after the lock: this may be the last reference to the state
    }

    RecvResult<T> take_locked() {
      State& s = *state_;
      const std::uint64_t capacity = s.slots.size();
      const std::uint64_t oldest = s.head > capacity ? s.head - capacity : 0;
      RecvResult<T> r;
      if (next_ < oldest) {
        r.status = RecvStatus::Lagged;
        r.lagged = oldest - next_;
        next_ = oldest;
      } else if (next_ < s.head) {
        r.status = RecvStatus::Value;
        r.value = *s.slots[next_ % capacity];
        ++next_;
      } else if (s.closed) {
        r.status = RecvStatus::Closed;
      }
      return r;
    }

    // The Wakeup of one recv call, on the waiting list while the call lasts. It is made per call
    // so that none outlives the io_context it was made for.
    struct Registration {
      std::shared_ptr<State> state;
      std::shared_ptr<Wakeup> wake;
      ~Registration() {
        if (!wake) return;
        std::lock_guard lock(state->mutex);
        std::erase(state->waiting, wake);
      }
    };

    asio::awaitable<std::optional<RecvResult<T>>> recv_impl(std::optional<SteadyClock::time_point> deadline) {
      Registration registration{state_, nullptr};
      for (;;) {
        {
          std::lock_guard lock(state_->mutex);
          auto r = take_locked();
          if (r.status != RecvStatus::Empty) co_return r;
        }
        if (!registration.wake) {
          // Registered under the lock that send() takes and re-checked: a message sent after the
          // check signals this Wakeup, and the signal is kept until the wait below.
          auto ex = co_await asio::this_coro::executor;
          auto wake = std::make_shared<Wakeup>(ex);
          std::lock_guard lock(state_->mutex);
          state_->waiting.push_back(wake);
          registration.wake = std::move(wake);
          continue;
        }
        if (deadline) {
          if (!co_await registration.wake->wait_until(*deadline)) {
            std::lock_guard lock(state_->mutex);
            auto r = take_locked();
            if (r.status != RecvStatus::Empty) co_return r;
            co_return std::nullopt;
          }
        } else {
          co_await registration.wake->wait();
        }
      }
    }

    std::shared_ptr<State> state_;
    std::uint64_t next_ = 0;
  };

  explicit Broadcast(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("broadcast capacity must be positive");
    state_ = std::make_shared<State>(capacity);
  }
  // Copies are further senders of the same channel.
  Broadcast(const Broadcast& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Broadcast(Broadcast&& other) noexcept : state_(std::move(other.state_)) {}
  Broadcast& operator=(Broadcast other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Broadcast() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) close();
  }

  // Never waits; safe from any thread.
  void send(T value) const {
    std::vector<std::shared_ptr<Wakeup>> wake;
    {
      std::lock_guard lock(state_->mutex);
      State& s = *state_;
      if (s.closed || s.receivers == 0) return;
      s.slots[s.head % s.slots.size()] = std::move(value);
      ++s.head;
      wake = s.waiting;
    }
    for (auto& w : wake) w->signal();
  }

  // A receiver of the messages sent from now on.
  Receiver subscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return Receiver(state_, state_->head);
  }

  // Ends the channel for every receiver (after the messages it still holds).
  void close() const {
    std::vector<std::shared_ptr<Wakeup>> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      wake = state_->waiting;
    }
    for (auto& w : wake) w->signal();
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }
  std::size_t capacity() const { return state_->slots.size(); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessara::core
