#pragma once
// Runs a coroutine as a task of its own and waits for its result. The task does not belong to the
// waiter: when the waiter goes away (its client disconnected, its coroutine was destroyed) the task
// still runs to its end, so work that must finish once begun is not cut short.
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/sync.h"

namespace tessara::core {

// T must be default-constructible (the completion of a task that threw carries a blank T). An
// exception of the task is rethrown to the waiter.
template <class T>
asio::awaitable<T> await_detached(asio::awaitable<T> task) {
  struct Slot {
    explicit Slot(const asio::any_io_executor& ex) : wake(ex) {}
    Wakeup wake;
    std::mutex mu;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
  };
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<Slot>(ex);
  auto on_done = [slot](std::exception_ptr error, T value) {
    {
      std::lock_guard lock(slot->mu);
      slot->error = error;
      if (!error) slot->value.emplace(std::move(value));
      slot->done = true;
    }
    slot->wake.signal();
  };
  asio::co_spawn(ex, std::move(task), std::move(on_done));
  for (;;) {
    {
      std::lock_guard lock(slot->mu);
      if (slot->done) break;
    }
    co_await slot->wake.wait();
  }
  if (slot->error) std::rethrow_exception(slot->error);
  co_return std::move(*slot->value);
}

}  // namespace tessara::core
