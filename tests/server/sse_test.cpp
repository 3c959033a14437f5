// The event-stream responder with a fake frame source: frames written as they come, the stream's
// end, and a client that goes away while the source waits.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/events.h"
#include "core/json.h"
#include "server/sse_responder.h"
#include "server_fixture.h"
#include "support/test_env.h"

namespace tessara::server {
namespace {

using testing::config_with;
using tessara::testing::TempDir;

// Hands out its frames with a short pause before each, then ends or waits for ever. `released` is
// set when the responder lets go of it.
class FakeFrames {
 public:
  // The flag is shared with the test because the test reads it after this object is gone.
  FakeFrames(std::vector<std::string> frames, bool wait_forever, std::shared_ptr<std::atomic<bool>> released)
      : frames_(std::move(frames)), wait_forever_(wait_forever), released_(std::move(released)) {}
  // Runs when the last shared_ptr to the source is dropped, which makes the flag a direct sign
  // that the responder has let go.
  ~FakeFrames() { *released_ = true; }

  // Awaits a 2 ms timer before each frame, so the responder really suspends between writes. Once
  // the frames are used up it either returns nullopt, the end of the stream, or stays suspended.
  asio::awaitable<std::optional<std::string>> next_frame() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (next_ < frames_.size()) {
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(asio::use_awaitable);
      co_return frames_[next_++];
    }
    if (!wait_forever_) co_return std::nullopt;
    // A deadline at the maximum time point does not come by itself, so the wait ends by
    // cancellation or by destruction of the coroutine. A cancelled wait throws through
    // use_awaitable, so the nullopt below is not what ends an open stream.
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::nullopt;
  }

 private:
  std::vector<std::string> frames_;
  std::size_t next_ = 0;
  bool wait_forever_;
  std::shared_ptr<std::atomic<bool>> released_;
};

// The blank line closes each frame in the event-stream format; the one that is just a colon is a
// comment, which carries no event.
const std::vector<std::string> kFrames = {"data: {\"timestamp\":\"t\",\"type\":\"connected\"}\n\n", ":\n\n",
                                          "data: {\"data\":{},\"type\":\"x\"}\n\n"};

// Both handlers hold the flag by value since they outlive this call. Each request gets its own
// source, starting at the first frame, but the sources of one config set the same flag.
RouterConfig events_config(const std::filesystem::path& dir, std::shared_ptr<std::atomic<bool>> released) {
  return config_with(dir, [released](Router& r) {
    r.get("/api/events", [released](Request&) -> asio::awaitable<Response> {
      co_return sse_response(std::make_shared<FakeFrames>(kFrames, false, released));
    });
    r.get("/api/events/open", [released](Request&) -> asio::awaitable<Response> {
      co_return sse_response(std::make_shared<FakeFrames>(kFrames, true, released));
    });
  });
}

TEST(SseResponder, WritesEveryFrameThenEndsTheBody) {
  TempDir dir;
  auto released = std::make_shared<std::atomic<bool>>(false);
  testing::TestServer server(events_config(dir.path(), released));
  testing::HttpClient c(server.port());
  auto res = c.get("/api/events");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(res.header("Cache-Control"), "no-cache");
  EXPECT_EQ(res.header("Transfer-Encoding"), "chunked");
  // The body is compared after the client has undone the chunking, so chunk sizes do not show up
  // here.
  EXPECT_EQ(res.body, kFrames[0] + kFrames[1] + kFrames[2]);
  EXPECT_EQ(c.get("/health").status, 200u);  // the connection goes on
}

TEST(SseResponder, ClientGoingAwayEndsTheWaitForTheNextFrame) {
  TempDir dir;
  auto released = std::make_shared<std::atomic<bool>>(false);
  testing::TestServer server(events_config(dir.path(), released));
  {
    testing::HttpClient c(server.port());
    // Sent raw because this stream has no end, so a call that waits for the complete body would
    // not return.
    c.send_raw("GET /api/events/open HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string got;
    char buf[1024];
    // One read may bring part of a frame or several, so the text is collected until the last frame
    // is in it. From then on the source has nothing left but its endless wait.
    while (got.find(kFrames[2]) == std::string::npos) {
      auto n = c.socket().read_some(asio::buffer(buf));
      got.append(buf, n);
    }
    EXPECT_NE(got.find("text/event-stream"), std::string::npos);
    // Still held while the client is connected, so the release seen below must follow from the
    // close.
    EXPECT_FALSE(released->load());
  }  // the client closes its connection while the source waits for ever
  // The server notices the close on its own time, hence polling instead of a single look at the
  // flag.
  EXPECT_TRUE(testing::wait_until([&] { return released->load(); }));
}

TEST(SseResponder, ServesTheEventBusStream) {
  // Ties the fake to the real thing at compile time: the bus stream has to meet the concept the
  // responder works with.
  static_assert(FrameSource<core::SseStream>);
  TempDir dir;
  auto bus = std::make_shared<core::EventBus>();
  testing::TestServer server(config_with(dir.path(), [bus](Router& r) {
    r.get("/api/library/events", [bus](Request&) -> asio::awaitable<Response> {
      // The subscription is made when the request is handled, so the test must not emit before it
      // has seen an answer.
      co_return sse_response(std::make_shared<core::SseStream>(bus->library_events.subscribe()));
    });
  }));
  {
    testing::HttpClient c(server.port());
    c.send_raw("GET /api/library/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string got;
    char buf[1024];
    // Searches everything received so far, and nothing is ever removed, so a needle must not occur
    // in earlier frames. The two event types used here differ.
    auto read_until = [&](std::string_view needle) {
      while (got.find(needle) == std::string::npos) got.append(buf, c.socket().read_some(asio::buffer(buf)));
    };
    read_until("\"type\":\"connected\"}\n\n");
    // Safe to emit only now: the connected frame has arrived, so the receiver exists and the event
    // cannot be missed.
    core::emit_event(bus->library_events, "image_added", core::Json{{"id", 7}});
    read_until("\"type\":\"image_added\"}\n\n");
    // The match stops right after the timestamp key because its value changes from run to run.
    EXPECT_NE(got.find("data: {\"data\":{\"id\":7},\"timestamp\":"), std::string::npos) << got;
  }
  // The stream lets go of its receiver once the client has gone.
  EXPECT_TRUE(testing::wait_until([&] { return bus->library_events.receiver_count() == 0; }));
}

}  // namespace
}  // namespace tessara::server
