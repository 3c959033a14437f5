/*
 * Builds coroutine waiting on a one-slot channel per waiter. Notifier gives each waiting call its
 * own Wakeup and counts notifications, so the counter, not the wake itself, decides whether
 * something happened. CancellationToken adds a flag and callbacks on top of a Notifier. Locks are
 * released before signalling, running callbacks or suspending.
 */
#include "core/sync.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessara::core {

// ---------------------------------------------------------------------------------------------
// Wakeup

struct Wakeup::Impl {
  explicit Impl(const asio::any_io_executor& e) : ex(e), channel(e, 1) {}
  asio::any_io_executor ex;
  // Capacity 1: a second signal before the wait finds the slot full and is dropped, which is fine
  // because one wake is enough to make the waiter re-check.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Wakeup::Wakeup(const asio::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}
Wakeup::~Wakeup() = default;

const asio::any_io_executor& Wakeup::executor() const { return impl_->ex; }

// A full slot makes try_send return false, which is ignored because a wake is already pending.
void Wakeup::signal() { impl_->channel.try_send(boost::system::error_code{}); }

asio::awaitable<void> Wakeup::wait() { co_await impl_->channel.async_receive(asio::use_awaitable); }

asio::awaitable<bool> Wakeup::wait_until(SteadyClock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto winner =
      co_await (impl_->channel.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  // Index 0 is the channel side of the race; the operator cancels the side that lost.
  co_return winner.index() == 0;
}

// ---------------------------------------------------------------------------------------------
// Notifier

namespace {
// Takes a waiter off its list however the wait ends (wake, timeout, cancellation).
struct WaiterRegistration {
  // These are references into the Notifier, which therefore has to outlive each wait on it.
  std::mutex& mutex;
  std::vector<std::shared_ptr<Wakeup>>& list;
  const Wakeup* wake;
  ~WaiterRegistration() {
    std::lock_guard lock(mutex);
    std::erase_if(list, [this](const auto& w) { return w.get() == wake; });
  }
};
}  // namespace

std::uint64_t Notifier::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void Notifier::notify_all() {
  std::vector<std::shared_ptr<Wakeup>> waiters;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    // Taking the whole list means a waiter that registers from here on belongs to the next
    // notification.
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w->signal();
}

asio::awaitable<void> Notifier::wait(std::uint64_t seen) { co_await wait_impl(seen, std::nullopt); }

asio::awaitable<bool> Notifier::wait_for(SteadyClock::duration timeout, std::uint64_t seen) {
  co_return co_await wait_impl(seen, SteadyClock::now() + timeout);
}

asio::awaitable<bool> Notifier::wait_for(SteadyClock::duration timeout) {
  co_return co_await wait_impl(generation(), SteadyClock::now() + timeout);
}

asio::awaitable<bool> Notifier::wait_impl(std::uint64_t seen, std::optional<SteadyClock::time_point> deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wakeup>(ex);
  {
    std::lock_guard lock(mutex_);
    // Comparing and registering under one lock leaves no gap: a notification either has already
    // changed the count or will find this waiter in the list.
    if (generation_ != seen) co_return true;
    waiters_.push_back(wake);
  }
  WaiterRegistration registration{mutex_, waiters_, wake.get()};
  // Only notify_all signals this fresh Wakeup, so one wake means a notification.
  if (deadline) {
    co_await wake->wait_until(*deadline);
  } else {
    co_await wake->wait();
  }
  // The count is read again because a notification may land just as the deadline passes. This lock
  // is declared after registration and so is released first, which lets the registration's
  // destructor take the same mutex.
  std::lock_guard lock(mutex_);
  co_return generation_ != seen;
}

// ---------------------------------------------------------------------------------------------
// CancellationToken

struct CancellationToken::State {
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  // Starts at 1, so 0 can mean that the callback already ran and remove_callback(0) matches
  // nothing.
  CallbackId next_id = 1;
  std::vector<std::pair<CallbackId, std::function<void()>>> callbacks;
  Notifier notifier;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::vector<std::pair<CallbackId, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.load(std::memory_order_relaxed)) return;
    state_->cancelled.store(true, std::memory_order_release);
    callbacks.swap(state_->callbacks);
  }
  // The callbacks run without the mutex, so they may call back into this token.
  for (auto& [id, cb] : callbacks) cb();
  state_->notifier.notify_all();
}

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

CancellationToken::CallbackId CancellationToken::on_cancel(std::function<void()> cb) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      CallbackId id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(cb));
      return id;
    }
  }
  cb();
  return 0;
}

// Once cancel() has taken the list there is nothing to find here, so a callback may still run
// after this returns.
void CancellationToken::remove_callback(CallbackId id) const {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->callbacks, [id](const auto& entry) { return entry.first == id; });
}

asio::awaitable<void> CancellationToken::wait() const {
  auto state = state_;  // keeps the state even when this copy of the token goes away meanwhile
  for (;;) {
    // The count is taken before the flag is checked, and cancel() sets the flag before it
    // notifies. A cancel in between therefore changes the count and the wait returns at once.
    auto seen = state->notifier.generation();
    if (state->cancelled.load(std::memory_order_acquire)) co_return;
    co_await state->notifier.wait(seen);
  }
}

}  // namespace tessara::core
