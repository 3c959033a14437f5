/*
 * Checks that concurrent callers of one key share a single run of a coroutine, with its value or
 * its exception, and that the run goes on when the caller that began it is cancelled. Everything
 * runs on one thread: poll brings the callers to the closed gate, the test looks at the state or
 * cancels, then the gate opens and run finishes the work.
 */
#include "core/single_flight.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "core/sync.h"

namespace tessara::core {
namespace {

namespace asio = boost::asio;

// Holds coroutines back until open is called. The generation is taken once, when the gate is made,
// so a body that reaches wait after open passes too, as the fourth run below does. n must stay
// declared before start, whose initializer reads it.
struct SingleFlightGate {
  Notifier n;
  std::uint64_t start = n.generation();
  asio::awaitable<void> wait() { co_await n.wait(start); }
  void open() { n.notify_all(); }
};

TEST(AsyncSingleFlight, CallersOfOneKeyShareOneRunAndItsOutcome) {
  asio::io_context io;
  AsyncSingleFlight<int> flights;
  SingleFlightGate gate;
  int runs = 0;
  std::vector<std::string> results;
  auto body = [&](int value) -> asio::awaitable<int> {
    ++runs;
    co_await gate.wait();
    if (value < 0) throw std::runtime_error("broken");
    co_return value;
  };
  auto caller = [&](std::string key, int value) -> asio::awaitable<void> {
    auto make = [&body, value] { return body(value); };
    try {
      const int got = co_await flights.run(key, make);
      results.push_back(key + "=" + std::to_string(got));
    } catch (const std::runtime_error& e) {
      results.push_back(key + ":" + e.what());
    }
  };
  // Five callers of "a" (only the first one's body runs), two of "bad", one of "b".
  for (int i = 0; i < 5; ++i) asio::co_spawn(io, caller("a", 10 + i), asio::detached);
  for (int i = 0; i < 2; ++i) asio::co_spawn(io, caller("bad", -1), asio::detached);
  asio::co_spawn(io, caller("b", 20), asio::detached);
  io.poll();
  // One run per key, though eight callers are waiting.
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(flights.in_flight(), 3u);
  gate.open();
  io.run();
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{"a=10", "a=10", "a=10", "a=10", "a=10", "b=20", "bad:broken",
                                               "bad:broken"}));
  EXPECT_EQ(flights.in_flight(), 0u);

  // A run that ended is not reused: the next caller starts a new one.
  io.restart();
  gate.open();
  asio::co_spawn(io, caller("a", 30), asio::detached);
  io.run();
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(results.back(), "a=30");
}

TEST(AsyncSingleFlight, RunOutlivesTheCallerThatStartedIt) {
  asio::io_context io;
  AsyncSingleFlight<int> flights;
  SingleFlightGate gate;
  auto body = [&]() -> asio::awaitable<int> {
    co_await gate.wait();
    co_return 7;
  };
  // The starter is cancelled while it waits; the one that joined still gets the value.
  auto starter = [&]() -> asio::awaitable<void> {
    // make lives in the starter's frame, which goes away on cancellation. It only calls body,
    // which belongs to the test, so the run that continues does not depend on that frame.
    auto make = [&body] { return body(); };
    co_await flights.run("k", make);
    ADD_FAILURE() << "the cancelled caller went on";
  };
  int joined = 0;
  auto joiner = [&]() -> asio::awaitable<void> {
    auto make = [&body] { return body(); };
    joined = co_await flights.run("k", make);
  };
  asio::cancellation_signal cancel;
  asio::co_spawn(io, starter(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, joiner(), asio::detached);
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  // Lets the cancelled starter finish unwinding before the gate opens, so the run really ends
  // without it.
  io.poll();
  gate.open();
  io.run();
  EXPECT_EQ(joined, 7);
}

}  // namespace
}  // namespace tessara::core
