/*
 * Checks the path of an event from emit_event through a broadcast channel to the server-sent event
 * frames a client reads. A subscription becomes a stream that gives a "connected" greeting first,
 * then the events, with a keep-alive comment when nothing was sent for a while. Closing the
 * channel or destroying the bus ends the stream once the queued events are read. Events sent
 * before subscribing are not delivered, so each test subscribes first.
 */
#include "core/events.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/log.h"
#include "core/run_coroutine.h"
#include "core/time.h"

namespace tessara::core {
namespace {

using namespace std::chrono_literals;
using testing::run_coroutine;

// The fraction is absent or has 3, 6 or 9 digits, so a quarter of a second is written .250 and not
// .25.
const std::string kStamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)";

// Frames of `stream` until it ends, at most `limit`.
asio::awaitable<std::vector<std::string>> frames_of(SseStream& stream, std::size_t limit) {
  std::vector<std::string> out;
  // The limit is needed for streams whose bus stays open: they have no end, and asking for one
  // frame too many would wait for a keep-alive.
  while (out.size() < limit) {
    auto frame = co_await stream.next_frame();
    if (!frame) break;
    out.push_back(std::move(*frame));
  }
  co_return out;
}

std::vector<std::string> take_frames(SseStream& stream, std::size_t limit) {
  return run_coroutine(frames_of(stream, limit));
}

TEST(EmitEvent, FrameIsCompactWithKeysInByteOrder) {
  SystemTime at = *parse_rfc3339("2024-03-01T12:00:00.25+00:00");
  EXPECT_EQ(event_frame("image_added", Json{{"id", 5}}, at),
            "data: {\"data\":{\"id\":5},\"timestamp\":\"2024-03-01T12:00:00.250+00:00\",\"type\":\"image_added\"}\n\n");
  EXPECT_EQ(event_frame("task_progress", Json::parse(R"({"z":[1,{"b":2,"a":1}],"a":null})"),
                        *parse_rfc3339("2024-03-01T12:00:00Z")),
            "data: {\"data\":{\"a\":null,\"z\":[1,{\"a\":1,\"b\":2}]},\"timestamp\":\"2024-03-01T12:00:00+00:00\","
            "\"type\":\"task_progress\"}\n\n");

  EventBus bus;
  auto rx = bus.library_events.subscribe();
  emit_event(bus.library_events, "image_added", Json{{"id", 5}});
  auto got = rx.try_recv();
  ASSERT_EQ(got.status, RecvStatus::Value);
  // The live path stamps the current time, so the frame is matched by pattern; the calls with a
  // fixed time above pin the exact bytes.
  EXPECT_TRUE(std::regex_match(
      *got.value, std::regex("data: \\{\"data\":\\{\"id\":5\\},\"timestamp\":\"" + kStamp +
                             "\",\"type\":\"image_added\"\\}\n\n")))
      << *got.value;
}

TEST(EmitEvent, WithoutStreamsNothingIsKeptOrLogged) {
  log::Capture capture;
  // Held by pointer so that the test can destroy the bus while the stream is still in use.
  auto bus = std::make_unique<EventBus>();
  emit_event(bus->library_events, "image_added", Json{{"id", 1}});
  EXPECT_TRUE(capture.lines().empty());

  auto stream = sse_event_stream(bus->library_events.subscribe());
  emit_event(bus->library_events, "image_added", Json{{"id", 2}});
  bus.reset();
  auto frames = take_frames(stream, 10);
  // The greeting and event 2. Event 1 was sent while nobody was subscribed and is gone, and the
  // end of the bus stops the reading before the limit of 10.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_NE(frames[1].find("{\"id\":2}"), std::string::npos);
}

TEST(SseStream, GreetsThenPassesFramesAndRewrapsOtherMessages) {
  EventBus bus;
  auto stream = sse_event_stream(bus.library_events.subscribe());
  emit_event(bus.library_events, "family_mode", Json{{"locked", true}});
  // Messages that are not emit_event frames, as the wire rule sees them.
  const std::vector<std::pair<std::string, std::string>> raw = {
      {"hello", "data: hello\n\n"},
      {"data: \n\n", "\n"},  // an empty payload: an event with no data line
      {"", "\n"},
      {"data: a\nb\n\n", "data: a\ndata: b\n\n"},
      {"data: x\n", "data: data: x\ndata: \n\n"},  // no "\n\n" ending: taken whole
      {"one\r\ntwo\rthree", "data: one\ndata: two\ndata: three\n\n"},
  };
  // A message framed as "data: ...\n\n" is unwrapped, then every line of its payload gets its own
  // "data: " field, with \n, \r\n and \r all ending a line. "data: x\n" lacks the closing blank
  // line, so it counts as payload itself: the line "data: x" and an empty one.
  for (const auto& [message, wire] : raw) bus.library_events.send(message);

  auto frames = take_frames(stream, 2 + raw.size());
  ASSERT_EQ(frames.size(), 2 + raw.size());
  EXPECT_TRUE(std::regex_match(frames[0], std::regex("data: \\{\"timestamp\":\"" + kStamp +
                                                     "\",\"type\":\"connected\"\\}\n\n")))
      << frames[0];
  EXPECT_TRUE(std::regex_match(frames[1], std::regex("data: \\{\"data\":\\{\"locked\":true\\},\"timestamp\":\"" +
                                                     kStamp + "\",\"type\":\"family_mode\"\\}\n\n")))
      << frames[1];
  for (std::size_t i = 0; i < raw.size(); ++i) EXPECT_EQ(frames[2 + i], raw[i].second) << raw[i].first;
}

TEST(SseStream, KeepAliveAfterIdleTimeAndBetweenEvents) {
  EventBus bus;
  // Ten milliseconds of idle time keep the test short while the second and fourth frames wait for
  // the keep-alive.
  auto stream = sse_event_stream(bus.library_events.subscribe(), 10ms);
  auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    out.push_back(*co_await stream.next_frame());
    out.push_back(*co_await stream.next_frame());
    // Sent after a keep-alive has gone out, to show that the stream goes back to events and then
    // starts a new idle wait.
    emit_event(bus.library_events, "task_started", Json{{"task_id", 3}});
    out.push_back(*co_await stream.next_frame());
    out.push_back(*co_await stream.next_frame());
    co_return out;
  };
  auto frames = run_coroutine(body());
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_NE(frames[0].find("\"connected\""), std::string::npos);
  // A line starting with a colon is a comment in the event stream format: it keeps the connection
  // busy and clients ignore it.
  EXPECT_EQ(frames[1], ":\n\n");
  EXPECT_NE(frames[2].find("\"task_started\""), std::string::npos);
  EXPECT_EQ(frames[3], ":\n\n");
}

TEST(SseStream, RefusedEventsAreNotSentAndDoNotPostponeTheKeepAlive) {
  EventBus bus;
  std::vector<std::string> asked;
  // The filter gets the bare JSON text, without the "data: " field name and the closing blank
  // line, so it can be parsed directly.
  EventFilter only_even = [&](std::string_view payload) -> asio::awaitable<bool> {
    asked.emplace_back(payload);
    co_return Json::parse(payload)["data"]["n"].get<int>() % 2 == 0;
  };
  auto stream = sse_event_stream(bus.library_events.subscribe(), 50ms, only_even);
  for (int n = 1; n <= 4; ++n) emit_event(bus.library_events, "task_progress", Json{{"n", n}});
  // The greeting plus events 2 and 4. To reach event 4 the stream has to ask about 1 and 3 as
  // well, hence the four questions expected below.
  auto frames = take_frames(stream, 3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_NE(frames[1].find("{\"n\":2}"), std::string::npos);
  EXPECT_NE(frames[2].find("{\"n\":4}"), std::string::npos);
  // The greeting is not filtered; every event is asked about, as its JSON text.
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_TRUE(asked[0].starts_with("{\"data\":{\"n\":1}"));

  // A steady flow of refused events does not hold the keep-alive back: it comes while they flow.
  // The flow goes on until a frame has come (two minutes at most, against a hang).
  std::atomic<bool> flowing{true};
  std::atomic<bool> received{false};
  std::thread sender([&] {
    const auto end = std::chrono::steady_clock::now() + 2min;
    while (!received && std::chrono::steady_clock::now() < end) {
      emit_event(bus.library_events, "task_progress", Json{{"n", 1}});
      // Five milliseconds is far below the 50 ms idle time. If each refused event restarted the
      // wait, no keep-alive would come before the flow stopped.
      std::this_thread::sleep_for(5ms);
    }
    flowing = false;
  });
  auto next = take_frames(stream, 1);
  // Read before received is set: the other way round, the sender could finish and clear the flag
  // first, and the check would fail for no reason.
  const bool during_flow = flowing.load();
  received = true;
  // Joined before the assertions, because a failing ASSERT returns at once and destroying a
  // joinable std::thread ends the program.
  sender.join();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0], ":\n\n");
  EXPECT_TRUE(during_flow);
}

TEST(SseStream, WaitingStreamWakesForEventsFromPlainThreadsAndEndsOnClose) {
  auto bus = std::make_unique<EventBus>();
  // With an hour of idle time no keep-alive can slip in between the expected frames. Subscribing
  // before the producer starts means neither event is missed, even if the reader has not run yet.
  auto stream = sse_event_stream(bus->library_events.subscribe(), 1h);
  asio::io_context io;
  auto reader = asio::co_spawn(io, frames_of(stream, 100), asio::use_future);
  std::thread io_thread([&] { io.run(); });
  std::thread producer([&] {
    emit_event(bus->library_events, "image_added", Json{{"id", 1}});
    emit_event(bus->library_events, "image_added", Json{{"id", 2}});
    // Destroying the bus on the producer's thread is what ends frames_of, whose limit of 100 is
    // not reached, and so completes the future.
    bus.reset();
  });
  producer.join();
  auto frames = testing::await_future(reader);
  io_thread.join();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_NE(frames[1].find("{\"id\":1}"), std::string::npos);
  EXPECT_NE(frames[2].find("{\"id\":2}"), std::string::npos);
}

TEST(SseStream, SlowReaderLogsTheLagAndGoesOnWithTheLatest256) {
  log::Capture capture;
  EventBus bus;
  auto stream = sse_event_stream(bus.library_events.subscribe());
  for (int i = 0; i < 300; ++i) emit_event(bus.library_events, "task_progress", Json{{"n", i}});
  // Closing lets the read below end by itself after the frames still kept, well short of its limit
  // of 1000.
  bus.library_events.close();

  auto frames = take_frames(stream, 1000);
  // The queue keeps 256 of the 300 events, so the oldest 44 (0 to 43) are dropped. After the
  // greeting, frames[1] holds n = 44 and frames[256] holds n = 299.
  ASSERT_EQ(frames.size(), 1u + 256u);
  for (int i = 0; i < 256; ++i)
    EXPECT_NE(frames[1 + i].find("{\"n\":" + std::to_string(44 + i) + "}"), std::string::npos) << frames[1 + i];
  // The loss is reported in one line with the total, not in one line for each lost event.
  EXPECT_EQ(capture.count("SSE subscriber lagged by"), 1u);
  EXPECT_EQ(capture.count("[tessara_lib::services::events][WARN] SSE subscriber lagged by 44 events"), 1u);
}

TEST(SseStream, LibraryAndMigrationStreamsAreSeparate) {
  EventBus bus;
  auto library = sse_event_stream(bus.library_events.subscribe());
  auto migration = sse_event_stream(bus.migration_events.subscribe());
  emit_event(bus.library_events, "image_added", Json{{"id", 9}});
  emit_event(bus.migration_events, "migration_started", Json::object());
  // Both channels are closed so that each read stops after its own two frames; an event that
  // leaked across would show as a third.
  bus.library_events.close();
  bus.migration_events.close();

  auto lib_frames = take_frames(library, 10);
  auto mig_frames = take_frames(migration, 10);
  ASSERT_EQ(lib_frames.size(), 2u);
  ASSERT_EQ(mig_frames.size(), 2u);
  EXPECT_NE(lib_frames[1].find("\"image_added\""), std::string::npos);
  EXPECT_NE(mig_frames[1].find("\"migration_started\""), std::string::npos);
}

}  // namespace
}  // namespace tessara::core
