#include "core/admission.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

namespace tessara::core {

AdmissionQueue::AdmissionQueue(std::size_t running, std::size_t waiting)
    : running_limit_(std::max<std::size_t>(1, running)), waiting_limit_(waiting) {}

std::optional<AdmissionQueue::Ticket> AdmissionQueue::try_enter() {
  std::lock_guard lock(mu_);
  if (running_ >= running_limit_ || !queue_.empty()) return std::nullopt;
  ++running_;
  return Ticket(this);
}

asio::awaitable<std::optional<AdmissionQueue::Ticket>> AdmissionQueue::enter() {
  if (auto ticket = try_enter()) co_return ticket;
  auto me = std::make_shared<Waiter>();
  me->wake = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    // A place freed since the first look goes to the queue's head, which may be this caller.
    if (running_ < running_limit_ && queue_.empty()) {
      ++running_;
      me->granted = true;
    } else if (queue_.size() >= waiting_limit_) {
      co_return std::nullopt;
    } else {
      queue_.push_back(me);
    }
  }
  // Gives the place up (or passes a place already handed over on) when the wait does not end in a
  // ticket: the coroutine destroyed or its wait cancelled.
  struct Abandon {
    AdmissionQueue* q;
    const std::shared_ptr<Waiter>& w;
    bool armed = true;
    ~Abandon() {
      if (armed) q->abandon(w);
    }
  } abandon_guard{this, me};
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (me->granted) break;
    }
    co_await me->wake->wait();
  }
  abandon_guard.armed = false;
  co_return Ticket(this);
}

void AdmissionQueue::leave() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      --running_;
      return;
    }
    // The place goes straight to the first waiter, so a newcomer cannot take it first.
    next = std::move(queue_.front());
    queue_.pop_front();
    next->granted = true;
  }
  next->wake->signal();
}

void AdmissionQueue::abandon(const std::shared_ptr<Waiter>& w) {
  {
    std::lock_guard lock(mu_);
    if (!w->granted) {
      std::erase(queue_, w);
      return;
    }
  }
  leave();
}

std::size_t AdmissionQueue::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t AdmissionQueue::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace tessara::core
