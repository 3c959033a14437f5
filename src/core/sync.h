#pragma once
// Small synchronisation primitives shared by the async code: a one-slot wake signal, a notifier that
// wakes every waiter, a cancellation token and a set-once cell. All of them may be poked from any
// thread, including blocking-pool threads that are not coroutines.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tessara::core {

namespace asio = boost::asio;

using SteadyClock = std::chrono::steady_clock;

// A wake signal for one waiting coroutine. A signal given while nobody waits is kept (one at most)
// for the next wait, so a waiter that registered itself before suspending never misses it. It only
// hints that something changed: callers keep their state elsewhere and re-check it after each wake.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& ex);
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  const asio::any_io_executor& executor() const;
  // Never blocks; safe from any thread.
  void signal();
  // Resumes after a signal. Cancellable through the awaiting coroutine's cancellation slot.
  asio::awaitable<void> wait();
  // true after a signal, false when the deadline passed first.
  asio::awaitable<bool> wait_until(SteadyClock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Wakes every coroutine waiting at the time of notify_all. To avoid losing a notification that
// lands between a check and the wait, take generation() before the check and pass it to the wait:
// the wait returns at once when a notification came after that snapshot.
class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  std::uint64_t generation() const;
  void notify_all();

  // Waits for a notification after `seen`.
  asio::awaitable<void> wait(std::uint64_t seen);
  // true when notified after `seen`, false when `timeout` passed first.
  asio::awaitable<bool> wait_for(SteadyClock::duration timeout, std::uint64_t seen);
  // As above with the generation at the moment of the call.
  asio::awaitable<bool> wait_for(SteadyClock::duration timeout);

 private:
  asio::awaitable<bool> wait_impl(std::uint64_t seen, std::optional<SteadyClock::time_point> deadline);

  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::vector<std::shared_ptr<Wakeup>> waiters_;
};

// A shared cancel flag: copies share one state. Cancelling runs the registered callbacks once and
// wakes every coroutine in wait().
class CancellationToken {
 public:
  using CallbackId = std::uint64_t;

  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  // Runs `cb` on the cancelling thread when the token is cancelled, or at once (on this thread) when
  // it already is; the id then is 0.
  CallbackId on_cancel(std::function<void()> cb) const;
  void remove_callback(CallbackId id) const;
  // Returns once the token is cancelled.
  asio::awaitable<void> wait() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A value set once and then read without locking.
template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // false (and the value unchanged) when the cell was already set.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }

  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  T* get() { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  bool is_set() const { return ready_.load(std::memory_order_acquire); }

  // The value, made by `init` when the cell is empty; concurrent callers wait for that one call.
  template <class F>
  T& get_or_init(F&& init) {
    if (ready_.load(std::memory_order_acquire)) return *value_;
    std::lock_guard lock(mutex_);
    if (!ready_.load(std::memory_order_relaxed)) {
      value_.emplace(std::forward<F>(init)());
      ready_.store(true, std::memory_order_release);
    }
    return *value_;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
  std::atomic<bool> ready_{false};
};

}  // namespace tessara::core
