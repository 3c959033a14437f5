#include "core/admission.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace tessara::core {
namespace {

namespace asio = boost::asio;

// Callers that enter in turn, each holding its ticket until the test lets it go.
struct Callers {
  explicit Callers(AdmissionQueue& queue) : q(queue) {}
  asio::io_context io;
  AdmissionQueue& q;
  std::vector<std::string> events;
  std::map<std::string, std::optional<AdmissionQueue::Ticket>> held;

  void start(const std::string& name) {
    asio::co_spawn(io, run(name), asio::detached);
    poll();
  }
  void finish(const std::string& name) {
    held.at(name).reset();
    poll();
  }
  // The name is a parameter, so it lives in the coroutine's frame.
  asio::awaitable<void> run(std::string name) {
    std::optional<AdmissionQueue::Ticket> t = co_await q.enter();
    events.push_back(name + (t ? " in" : " refused"));
    if (t) held[name] = std::move(t);
  }
  // Runs what is ready; a poll that runs out of work stops the context, so it is restarted first.
  void poll() {
    io.restart();
    io.poll();
  }
};

TEST(AdmissionQueue, AdmitsUpToTheBoundQueuesInArrivalOrderAndRefusesBeyond) {
  AdmissionQueue q(2, 2);
  Callers c(q);
  for (const char* name : {"a", "b", "c", "d", "e"}) c.start(name);
  EXPECT_EQ(c.events, (std::vector<std::string>{"a in", "b in", "e refused"}));
  EXPECT_EQ(q.running(), 2u);
  EXPECT_EQ(q.waiting(), 2u);

  // A freed place goes to the first waiter, not to a caller that comes after the release.
  c.held.at("b").reset();
  EXPECT_FALSE(q.try_enter().has_value());
  c.poll();
  c.start("f");
  EXPECT_EQ(c.events, (std::vector<std::string>{"a in", "b in", "e refused", "c in"}));
  c.finish("a");
  c.finish("c");
  c.finish("d");
  c.finish("f");
  EXPECT_EQ(c.events, (std::vector<std::string>{"a in", "b in", "e refused", "c in", "d in", "f in"}));
  EXPECT_EQ(q.running(), 0u);
  EXPECT_EQ(q.waiting(), 0u);
  EXPECT_TRUE(q.try_enter().has_value());
}

TEST(AdmissionQueue, AWaiterThatGoesAwayGivesItsPlaceUp) {
  // Gone while waiting, and gone after the place was handed to it but before it resumed.
  for (bool handed_over : {false, true}) {
    SCOPED_TRACE(handed_over ? "handed over" : "waiting");
    AdmissionQueue q(1, 4);
    std::optional<AdmissionQueue::Ticket> holder = q.try_enter();
    ASSERT_TRUE(holder);
    bool resumed = false;
    {
      asio::io_context io;
      auto waiter = [&]() -> asio::awaitable<void> {
        auto t = co_await q.enter();
        resumed = true;
      };
      asio::co_spawn(io, waiter(), asio::detached);
      io.poll();
      EXPECT_EQ(q.waiting(), 1u);
      if (handed_over) holder.reset();
    }  // the io_context goes: the waiting coroutine is destroyed without resuming
    EXPECT_FALSE(resumed);
    EXPECT_EQ(q.waiting(), 0u);
    holder.reset();
    EXPECT_EQ(q.running(), 0u);
    EXPECT_TRUE(q.try_enter().has_value());
  }
}

}  // namespace
}  // namespace tessara::core
