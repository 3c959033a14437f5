#include "core/async_locks.h"

namespace tessara::core {

// Every wait follows one pattern: check the state and take the notifier's generation under the
// same lock that every state change takes, then wait for a notification after that generation.
// A change that lands between the check and the wait has already moved the generation on, so the
// wait returns at once and the loop checks again.

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mu_);
      if (!locked_) {
        locked_ = true;
        break;
      }
      seen = changed_.generation();
    }
    co_await changed_.wait(seen);
  }
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(mu_);
  return locked_;
}

void AsyncMutex::unlock() {
  {
    std::lock_guard lock(mu_);
    locked_ = false;
  }
  changed_.notify_all();
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::lock_shared() {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mu_);
      if (!writer_ && waiting_writers_ == 0) {
        ++readers_;
        break;
      }
      seen = changed_.generation();
    }
    co_await changed_.wait(seen);
  }
  co_return ReadGuard(this);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::lock() {
  // Counted as waiting until it holds the lock, so new readers queue behind it. The counter is
  // given back also when the waiting coroutine is destroyed.
  struct Waiting {
    AsyncRwLock* l;
    bool active = true;
    ~Waiting() {
      if (!active) return;
      {
        std::lock_guard lock(l->mu_);
        --l->waiting_writers_;
      }
      l->changed_.notify_all();
    }
  };
  {
    std::lock_guard lock(mu_);
    ++waiting_writers_;
  }
  Waiting waiting{this};
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mu_);
      if (!writer_ && readers_ == 0) {
        writer_ = true;
        --waiting_writers_;
        waiting.active = false;
        break;
      }
      seen = changed_.generation();
    }
    co_await changed_.wait(seen);
  }
  co_return WriteGuard(this);
}

void AsyncRwLock::unlock_shared() {
  {
    std::lock_guard lock(mu_);
    --readers_;
  }
  changed_.notify_all();
}

void AsyncRwLock::unlock() {
  {
    std::lock_guard lock(mu_);
    writer_ = false;
  }
  changed_.notify_all();
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mu_);
      if (available_ > 0) {
        --available_;
        break;
      }
      seen = changed_.generation();
    }
    co_await changed_.wait(seen);
  }
  co_return Permit(this);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

void AsyncSemaphore::release_one() {
  {
    std::lock_guard lock(mu_);
    ++available_;
  }
  changed_.notify_all();
}

asio::awaitable<bool> AsyncOnce::claim() {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mu_);
      if (state_ == State::Done) co_return false;
      if (state_ == State::Empty) {
        state_ = State::Running;
        co_return true;
      }
      seen = changed_.generation();
    }
    co_await changed_.wait(seen);
  }
}

void AsyncOnce::finish(bool done) {
  {
    std::lock_guard lock(mu_);
    state_ = done ? State::Done : State::Empty;
  }
  changed_.notify_all();
}

}  // namespace tessara::core
