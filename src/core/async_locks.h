#pragma once
// Awaitable locks for state that async code holds across suspension points: a mutex, a
// read-write lock (waiting writers go first, so a stream of readers cannot starve a writer), a
// counting semaphore, a run-once cell whose other callers wait for the one run, and a watched
// value. Waiters park on a Notifier, never on a thread. A waiting coroutine that is destroyed
// (cancelled) gives its place up cleanly.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/sync.h"

namespace tessara::core {

namespace asio = boost::asio;

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  // An empty guard when the mutex is held.
  Guard try_lock();
  bool is_locked() const;

 private:
  void unlock();
  mutable std::mutex mu_;
  bool locked_ = false;
  core::Notifier changed_;
};

class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    explicit ReadGuard(AsyncRwLock* l) : l_(l) {}
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      if (this != &o) {
        release();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { release(); }
    void release() {
      if (l_) std::exchange(l_, nullptr)->unlock_shared();
    }

   private:
    AsyncRwLock* l_ = nullptr;
  };
  class WriteGuard {
   public:
    WriteGuard() = default;
    explicit WriteGuard(AsyncRwLock* l) : l_(l) {}
    WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      if (this != &o) {
        release();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { release(); }
    void release() {
      if (l_) std::exchange(l_, nullptr)->unlock();
    }

   private:
    AsyncRwLock* l_ = nullptr;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  asio::awaitable<ReadGuard> lock_shared();
  asio::awaitable<WriteGuard> lock();

 private:
  void unlock_shared();
  void unlock();
  std::mutex mu_;
  std::size_t readers_ = 0;
  std::size_t waiting_writers_ = 0;
  bool writer_ = false;
  core::Notifier changed_;
};

class AsyncSemaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (s_) std::exchange(s_, nullptr)->release_one();
    }

   private:
    AsyncSemaphore* s_ = nullptr;
  };

  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  asio::awaitable<Permit> acquire();
  std::size_t available() const;

 private:
  void release_one();
  mutable std::mutex mu_;
  std::size_t available_;
  core::Notifier changed_;
};

// Runs a clean-up exactly once. While one caller runs it the others wait; when it ends they all
// return. A run that throws leaves the cell empty again, so a later caller may try once more.
class AsyncOnce {
 public:
  AsyncOnce() = default;
  AsyncOnce(const AsyncOnce&) = delete;
  AsyncOnce& operator=(const AsyncOnce&) = delete;

  bool is_done() const {
    std::lock_guard lock(mu_);
    return state_ == State::Done;
  }

  // `body` returns asio::awaitable<void>. True when this caller ran it.
  template <class F>
  asio::awaitable<bool> call_once(F body) {
    if (!co_await claim()) co_return false;
    std::exception_ptr failure;
    try {
      co_await body();
    } catch (...) {
      failure = std::current_exception();
    }
    finish(failure == nullptr);
    if (failure) std::rethrow_exception(failure);
    co_return true;
  }

 private:
  enum class State { Empty, Running, Done };
  // true: this caller runs the body; false: it is already done.
  asio::awaitable<bool> claim();
  void finish(bool done);
  mutable std::mutex mu_;
  State state_ = State::Empty;
  core::Notifier changed_;
};

// A value that tasks may wait on ("watch channel"): the last value sent is what readers see.
template <class T>
class WatchValue {
 public:
  explicit WatchValue(T initial) : value_(std::move(initial)) {}
  WatchValue(const WatchValue&) = delete;
  WatchValue& operator=(const WatchValue&) = delete;

  void send(T v) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(v);
    }
    changed_.notify_all();
  }
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Returns once the value satisfies `pred` (at once when it already does).
  template <class P>
  asio::awaitable<T> wait_until(P pred) {
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(mu_);
        if (pred(value_)) co_return value_;
        seen = changed_.generation();
      }
      co_await changed_.wait(seen);
    }
  }

 private:
  mutable std::mutex mu_;
  T value_;
  core::Notifier changed_;
};

}  // namespace tessara::core
