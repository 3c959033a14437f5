#pragma once
// Calls that share one run per key: while a run for a key is under way, later callers with that
// key wait for it and receive its value (or its exception) instead of starting their own. The run
// is spawned on its own, so a caller that is cancelled or goes away never takes the others'
// result with it. Waiting parks on a Notifier, never on a thread.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/sync.h"

namespace tessara::core {

namespace asio = boost::asio;

template <class T>
class AsyncSingleFlight {
 public:
  AsyncSingleFlight() : state_(std::make_shared<State>()) {}
  AsyncSingleFlight(const AsyncSingleFlight&) = delete;
  AsyncSingleFlight& operator=(const AsyncSingleFlight&) = delete;

  // `make()` returns asio::awaitable<T>; it is called only when no run for `key` is under way, and
  // that run is spawned on the caller's executor. A caller arriving after a run ended starts anew.
  template <class F>
  asio::awaitable<T> run(std::string key, F make) {
    std::shared_ptr<Flight> flight;
    bool lead = false;
    {
      std::lock_guard lock(state_->mu);
      std::shared_ptr<Flight>& slot = state_->flights[key];
      if (!slot) {
        slot = std::make_shared<Flight>();
        lead = true;
      }
      flight = slot;
    }
    if (lead) {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, fly(state_, std::move(key), flight, std::move(make)), asio::detached);
    }
    co_return co_await land(std::move(flight));
  }

  // Runs under way (for tests and diagnostics).
  std::size_t in_flight() const {
    std::lock_guard lock(state_->mu);
    return state_->flights.size();
  }

 private:
  struct Flight {
    std::mutex mu;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    Notifier landed;
  };
  struct State {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Flight>> flights;
  };

  template <class F>
  static asio::awaitable<void> fly(std::shared_ptr<State> state, std::string key, std::shared_ptr<Flight> flight,
                                   F make) {
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value.emplace(co_await make());
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(state->mu);
      state->flights.erase(key);
    }
    {
      std::lock_guard lock(flight->mu);
      flight->value = std::move(value);
      flight->error = error;
      flight->done = true;
    }
    flight->landed.notify_all();
  }

  static asio::awaitable<T> land(std::shared_ptr<Flight> flight) {
    for (;;) {
      const std::uint64_t seen = flight->landed.generation();
      {
        std::lock_guard lock(flight->mu);
        if (flight->done) {
          if (flight->error) std::rethrow_exception(flight->error);
          co_return *flight->value;
        }
      }
      co_await flight->landed.wait(seen);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace tessara::core
