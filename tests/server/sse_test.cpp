// The event-stream responder with a fake frame source: frames written as they come, the stream's
// end, and a client that goes away while the source waits.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/sse_responder.h"
#include "server_fixture.h"
#include "support/test_env.h"

namespace tessara::server {
namespace {

using testing::config_with;
using tessara::testing::TempDir;

// Hands out its frames with a short pause before each, then ends or waits until cancelled.
class FakeFrames {
 public:
  FakeFrames(std::vector<std::string> frames, bool wait_forever, std::shared_ptr<std::atomic<bool>> cancelled)
      : frames_(std::move(frames)), wait_forever_(wait_forever), cancelled_(std::move(cancelled)) {}

  asio::awaitable<std::optional<std::string>> next_frame() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (next_ < frames_.size()) {
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(asio::use_awaitable);
      co_return frames_[next_++];
    }
    if (!wait_forever_) co_return std::nullopt;
    timer.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) *cancelled_ = true;
    co_return std::nullopt;
  }

 private:
  std::vector<std::string> frames_;
  std::size_t next_ = 0;
  bool wait_forever_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

const std::vector<std::string> kFrames = {"data: {\"timestamp\":\"t\",\"type\":\"connected\"}\n\n", ":\n\n",
                                          "data: {\"data\":{},\"type\":\"x\"}\n\n"};

RouterConfig events_config(const std::filesystem::path& dir, std::shared_ptr<std::atomic<bool>> cancelled) {
  return config_with(dir, [cancelled](Router& r) {
    r.get("/api/events", [cancelled](Request&) -> asio::awaitable<Response> {
      co_return sse_response(std::make_shared<FakeFrames>(kFrames, false, cancelled));
    });
    r.get("/api/events/open", [cancelled](Request&) -> asio::awaitable<Response> {
      co_return sse_response(std::make_shared<FakeFrames>(kFrames, true, cancelled));
    });
  });
}

TEST(SseResponder, WritesEveryFrameThenEndsTheBody) {
  TempDir dir;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  testing::TestServer server(events_config(dir.path(), cancelled));
  testing::HttpClient c(server.port());
  auto res = c.get("/api/events");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(res.header("Cache-Control"), "no-cache");
  EXPECT_EQ(res.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(res.body, kFrames[0] + kFrames[1] + kFrames[2]);
  EXPECT_EQ(c.get("/health").status, 200u);  // the connection goes on
}

TEST(SseResponder, ClientGoingAwayCancelsTheWaitForTheNextFrame) {
  TempDir dir;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  testing::TestServer server(events_config(dir.path(), cancelled));
  {
    testing::HttpClient c(server.port());
    c.send_raw("GET /api/events/open HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    char buf[1024];
    while (got.find(kFrames[2]) == std::string::npos) {
      auto n = c.socket().read_some(asio::buffer(buf));
      got.append(buf, n);
    }
    EXPECT_NE(got.find("text/event-stream"), std::string::npos);
  }  // the client closes its connection while the source waits
  EXPECT_TRUE(testing::wait_until([&] { return cancelled->load(); }));
}

}  // namespace
}  // namespace tessara::server
