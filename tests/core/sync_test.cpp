/*
 * Exercises the broadcast channel, the notifier, the cancellation token and the set-once cell,
 * with exact single-threaded checks for the simple rules and real threads for the rest. Coroutines
 * run either on a Runtime, where use_future hands the result back to the test thread, or through
 * run_coroutine. The receiving coroutines end only on Closed, so the threaded broadcast test must
 * drop its sender handles before it collects their results.
 */
#include "core/sync.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/broadcast.h"
#include "core/run_coroutine.h"
#include "core/runtime.h"

namespace tessara::core {
namespace {

using namespace std::chrono_literals;
using testing::await_future;
using testing::run_coroutine;

// Stops at the first status that is not Value and discards that result. A Lagged report would end
// the drain early and go unseen, so the lag test takes it off the receiver first.
std::vector<int> drain_values(Broadcast<int>::Receiver& rx) {
  std::vector<int> out;
  for (auto r = rx.try_recv(); r.status == RecvStatus::Value; r = rx.try_recv()) out.push_back(*r.value);
  return out;
}

TEST(Broadcast, ReceiversSeeOnlyLaterMessagesInOrder) {
  Broadcast<int> ch(8);
  ch.send(1);  // no receiver: dropped
  auto early = ch.subscribe();
  ch.send(2);
  ch.send(3);
  auto late = ch.subscribe();
  ch.send(4);

  EXPECT_EQ(drain_values(early), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(drain_values(late), (std::vector<int>{4}));
  // The channel is still open, so a drained receiver reports Empty; Closed needs the senders gone
  // or an explicit close.
  EXPECT_EQ(early.try_recv().status, RecvStatus::Empty);
  EXPECT_EQ(ch.receiver_count(), 2u);
}

TEST(Broadcast, OverwrittenMessagesAreReportedAsOneLag) {
  Broadcast<int> ch(256);
  auto rx = ch.subscribe();
  for (int i = 0; i < 300; ++i) ch.send(i);

  auto first = rx.try_recv();
  ASSERT_EQ(first.status, RecvStatus::Lagged);
  // 300 messages into 256 places overwrite the oldest 300 - 256 = 44, values 0 to 43. After the
  // one report, reading goes on at 44.
  EXPECT_EQ(first.lagged, 44u);
  std::vector<int> expected;
  for (int i = 44; i < 300; ++i) expected.push_back(i);
  EXPECT_EQ(drain_values(rx), expected);
}

TEST(Broadcast, ClosesWhenTheLastSenderGoesAfterTheHeldMessages) {
  // The optionals let the test end the life of each sender at a chosen point with reset().
  std::optional<Broadcast<int>> ch(std::in_place, 4);
  auto rx = ch->subscribe();
  std::optional<Broadcast<int>> copy(*ch);
  ch->send(1);
  ch.reset();
  copy->send(2);  // a copy is a sender too: the channel is still open
  copy.reset();
  EXPECT_EQ(drain_values(rx), (std::vector<int>{1, 2}));
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);

  Broadcast<int> explicit_close(4);
  auto rx2 = explicit_close.subscribe();
  explicit_close.close();
  // A send after close() is dropped: the receiver gets Closed, not 5.
  explicit_close.send(5);
  EXPECT_EQ(rx2.try_recv().status, RecvStatus::Closed);
}

// Several receivers on a multi-threaded runtime, senders on plain threads. Every receiver must see
// the same total order and nothing may be lost or stalled; on a small channel every message is
// either delivered in order or counted in a lag.
TEST(Broadcast, ManyThreadsSendWhileSeveralReceiversWait) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 2000;
  constexpr int kReceivers = 3;
  Runtime rt(4);

  // Room for all 4 * 2000 = 8000 messages, so no receiver can lag however slowly it is scheduled,
  // and collect may insist on Value.
  std::optional<Broadcast<int>> wide(std::in_place, kSenders * kPerSender);
  std::optional<Broadcast<int>> narrow(std::in_place, 16);

  auto collect = [](Broadcast<int>::Receiver rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto r = co_await rx.recv();
      if (r.status == RecvStatus::Closed) break;
      EXPECT_EQ(r.status, RecvStatus::Value);
      got.push_back(*r.value);
    }
    co_return got;
  };
  // Returns how many messages were accounted for; each value must be the next expected one.
  auto follow = [](Broadcast<int>::Receiver rx) -> asio::awaitable<long> {
    long expected = 0;
    for (;;) {
      auto r = co_await rx.recv();
      if (r.status == RecvStatus::Closed) break;
      if (r.status == RecvStatus::Lagged) {
        EXPECT_GT(r.lagged, 0u);
        // A lag stands for that many missed values in a row: with expected at 10 and a lag of 5,
        // values 10 to 14 are gone and 15 must come next.
        expected += static_cast<long>(r.lagged);
        continue;
      }
      EXPECT_EQ(*r.value, expected);
      // Continues from the value received, so one gap gives one failure and not one for every
      // later message.
      expected = *r.value + 1;
    }
    co_return expected;
  };

  // subscribe() runs here on the test thread, before any sender starts. Subscribing inside the
  // coroutine could miss the first messages.
  std::vector<std::future<std::vector<int>>> receivers;
  for (int i = 0; i < kReceivers; ++i)
    receivers.push_back(asio::co_spawn(rt.executor(), collect(wide->subscribe()), asio::use_future));
  auto followed = asio::co_spawn(rt.executor(), follow(narrow->subscribe()), asio::use_future);

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) wide->send(s * kPerSender + i);
    });
  }
  // One thread alone feeds the narrow channel, so its values arrive in counting order and follow
  // can check them against a plain counter.
  senders.emplace_back([&] {
    for (int i = 0; i < kSenders * kPerSender; ++i) narrow->send(i);
  });
  for (auto& t : senders) t.join();
  // With the threads joined these are the last senders. Dropping them closes both channels, which
  // is what lets collect and follow return.
  wide.reset();
  narrow.reset();

  auto first = await_future(receivers[0]);
  ASSERT_EQ(first.size(), static_cast<std::size_t>(kSenders * kPerSender));
  // A value names its sender: 4001 / 2000 = 2, so it is the second message of sender 2. Senders
  // interleave freely, so only the order within each one is checked; with the size check, strictly
  // rising values rule out loss and duplicates.
  std::vector<int> last_of_sender(kSenders, -1);
  for (int v : first) {
    EXPECT_GT(v, last_of_sender[v / kPerSender]);
    last_of_sender[v / kPerSender] = v;
  }
  // Whole vectors are compared, so the receivers must agree on how the senders interleaved as
  // well.
  for (int i = 1; i < kReceivers; ++i) EXPECT_EQ(await_future(receivers[i]), first);
  EXPECT_EQ(await_future(followed), kSenders * kPerSender);
}

TEST(Broadcast, AWaitThatTimesOutOrIsCancelledLosesNothing) {
  auto body = []() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    Broadcast<int> ch(4);
    auto rx = ch.subscribe();

    auto timed_out = co_await rx.recv_until(SteadyClock::now() + 5ms);
    EXPECT_FALSE(timed_out.has_value());

    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    auto raced = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
    // Index 1 is the second operand, the timer. The || operator cancels the recv() that lost.
    EXPECT_EQ(raced.index(), 1u);

    ch.send(7);
    // The message is already there, so the hour is only an upper limit. A leftover of the two
    // abandoned waits that still took messages would swallow the 7.
    auto after = co_await rx.recv_until(SteadyClock::now() + 1h);
    EXPECT_TRUE(after.has_value() && after->status == RecvStatus::Value && *after->value == 7);
  };
  run_coroutine(body());
}

TEST(Notifier, WakesEveryWaiterAndTimesOut) {
  Runtime rt(3);
  Notifier notifier;
  // Snapshots taken before the notification: the waits must return true however late they start.
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 3; ++i) {
    auto seen = notifier.generation();
    waiters.push_back(asio::co_spawn(rt.executor(), notifier.wait_for(1h, seen), asio::use_future));
  }
  std::thread([&] { notifier.notify_all(); }).join();
  for (auto& w : waiters) EXPECT_TRUE(await_future(w));

  auto lonely = asio::co_spawn(rt.executor(), notifier.wait_for(5ms), asio::use_future);
  // Without a snapshot the earlier notify_all() does not count, so this wait runs into its
  // timeout.
  EXPECT_FALSE(await_future(lonely));

  // A waiter that is already suspended is woken as well.
  auto body = [&notifier]() -> asio::awaitable<void> {
    // Taken before poke is started, so wait(seen) returns whichever of the two runs first.
    auto seen = notifier.generation();
    auto poke = [&notifier]() -> asio::awaitable<void> {
      notifier.notify_all();
      co_return;
    };
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, poke, asio::detached);
    co_await notifier.wait(seen);
  };
  run_coroutine(body());
}

TEST(CancellationToken, CopiesShareCancelCallbacksAndWaiters) {
  CancellationToken token;
  CancellationToken copy = token;
  int fired = 0;
  int removed_fired = 0;
  token.on_cancel([&] { ++fired; });
  auto id = token.on_cancel([&] { ++removed_fired; });
  token.remove_callback(id);

  Runtime rt(2);
  auto waiting = asio::co_spawn(rt.executor(), copy.wait(), asio::use_future);
  EXPECT_FALSE(token.is_cancelled());
  std::thread([copy] { copy.cancel(); }).join();
  await_future(waiting);

  EXPECT_TRUE(token.is_cancelled());
  copy.cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(removed_fired, 0);
  int late = 0;
  // On a token already cancelled the callback runs at once, and the id 0 says that nothing was
  // registered.
  EXPECT_EQ(token.on_cancel([&] { ++late; }), 0u);
  EXPECT_EQ(late, 1);
}

TEST(OnceCell, SetsOnceEvenUnderContention) {
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set("first"));
  EXPECT_FALSE(cell.set("second"));
  EXPECT_EQ(*cell.get(), "first");

  OnceCell<int> shared;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes its own element and no lock is needed.
  std::vector<const int*> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      seen[i] = &shared.get_or_init([&] {
        ++calls;
        return i;
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  // Addresses are compared, not values: every caller must get the one stored object, whichever
  // thread's i won.
  for (auto* p : seen) EXPECT_EQ(p, shared.get());
}

}  // namespace
}  // namespace tessara::core
