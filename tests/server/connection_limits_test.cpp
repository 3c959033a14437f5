// The listener under peers that hold connections: read deadlines, the stall guard of answers, the
// per-peer connection cap, restarts next to TIME_WAIT connections and the open-file limit. LAN peers are loopback clients
// whose address the connection layer replaces (testing::lan_peers).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "h2_client.h"
#include "server/request_readers.h"
#include "server/sse_responder.h"
#include "server_fixture.h"
#include "support/test_env.h"

namespace tessara::server {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::TestServer;
using testing::config_with;
using testing::fetch;
using tessara::testing::TempDir;

ConnectionOptions short_deadlines() {
  ConnectionOptions o;
  o.head_timeout = 300ms;
  o.idle_timeout = 300ms;
  o.body_timeout = 300ms;
  // Shorter than the gap between two events of a slow stream: waiting for the next event is not a
  // stall.
  o.write_stall_timeout = 100ms;
  return o;
}

// Event-stream frames spaced out over longer than every read deadline.
class SlowFrames {
 public:
  asio::awaitable<std::optional<std::string>> next_frame() {
    if (n_ == 5) co_return std::nullopt;
    asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return "data: " + std::to_string(n_++) + "\n\n";
  }

 private:
  int n_ = 0;
};

struct PathBody {
  std::string path;
  static constexpr auto schema() { return record("PathBody", field("path", &PathBody::path)); }
};

TEST(ConnectionLimits, IdleConnectionsOfOneLanPeerAreCappedAndClosedAtTheDeadline) {
  TempDir dir;
  TestServer server(config_with(dir.path()), testing::lan_peers, short_deadlines());
  asio::io_context io;
  {  // the client's reactor descriptors exist before counting
    asio::ip::tcp::socket warm(io);
    warm.open(asio::ip::tcp::v4());
  }
  const auto idle_descriptors = testing::open_descriptors();

  std::vector<std::unique_ptr<asio::ip::tcp::socket>> idle;
  for (int i = 0; i < 300; ++i) {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    s->open(asio::ip::tcp::v4());
    s->bind(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.2"), 0));
    s->connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), server.port()));
    idle.push_back(std::move(s));
  }
  {
    // Loopback and another machine are served while they sit there.
    EXPECT_EQ(fetch(server.port(), "GET", "/health").status, 200u);
    HttpClient other(server.port(), "127.0.0.3");
    EXPECT_EQ(other.get("/health").status, 200u);
  }
  // Every one is closed by the server: those over the cap at once, the rest at the head deadline.
  int closed = 0;
  for (auto& s : idle) {
    char c;
    boost::system::error_code ec;
    s->read_some(asio::buffer(&c, 1), ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) ++closed;
  }
  EXPECT_EQ(closed, 300);
  idle.clear();
  EXPECT_TRUE(testing::wait_until([&] { return testing::open_descriptors() <= idle_descriptors; }))
      << testing::open_descriptors() << " open, " << idle_descriptors << " before";
}

TEST(ConnectionLimits, OneLanPeerHoldsAtMost64ConnectionsWhileLoopbackIsNotCounted) {
  TempDir dir;
  TestServer server(config_with(dir.path()), testing::lan_peers);
  std::vector<std::unique_ptr<HttpClient>> lan;
  for (int i = 0; i < 64; ++i) {
    lan.push_back(std::make_unique<HttpClient>(server.port(), "127.0.0.2"));
    ASSERT_EQ(lan.back()->get("/health").status, 200u);
  }
  HttpClient over(server.port(), "127.0.0.2");
  EXPECT_TRUE(over.server_closed());

  std::vector<std::unique_ptr<HttpClient>> local;
  for (int i = 0; i < 100; ++i) {
    local.push_back(std::make_unique<HttpClient>(server.port()));
    ASSERT_EQ(local.back()->get("/health").status, 200u);
  }
  HttpClient other(server.port(), "127.0.0.3");
  EXPECT_EQ(other.get("/health").status, 200u);

  // A place is free again once one of the peer's connections has ended.
  lan.pop_back();
  EXPECT_TRUE(testing::wait_until([&] {
    try {
      return HttpClient(server.port(), "127.0.0.2").get("/health").status == 200u;
    } catch (const std::exception&) {
      return false;
    }
  }));
}

TEST(ConnectionLimits, ReadDeadlinesEndStalledRequestsButNeverSlowAnswersOrStreams) {
  TempDir dir;
  auto runs = std::make_shared<std::atomic<int>>(0);
  TestServer server(config_with(dir.path(), [runs](Router& r) {
    r.post("/api/json", [runs](Request& req) -> asio::awaitable<Response> {
      ++*runs;
      co_return text_response(200, read_json<PathBody>(req).path);
    });
    r.get("/api/slow", [](Request&) -> asio::awaitable<Response> {
      asio::steady_timer t(co_await asio::this_coro::executor, 900ms);
      co_await t.async_wait(asio::use_awaitable);
      co_return text_response(200, "done");
    });
    r.get("/api/events", [](Request&) -> asio::awaitable<Response> {
      co_return sse_response(std::make_shared<SlowFrames>());
    });
  }),
                    {}, short_deadlines());

  {  // idle between keep-alive requests
    HttpClient c(server.port());
    EXPECT_EQ(c.get("/health").status, 200u);
    EXPECT_TRUE(c.server_closed());
  }
  {  // a head that never ends
    HttpClient c(server.port());
    c.send_raw("GET /health HTTP/1.1\r\nHost: localhost\r\nX-Slow: ");
    EXPECT_TRUE(c.server_closed());
  }
  {  // a body that stops coming: the handler never runs
    HttpClient c(server.port());
    c.send_raw("POST /api/json HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
               "Content-Length: 100\r\n\r\n{\"pa");
    EXPECT_TRUE(c.server_closed());
    EXPECT_EQ(runs->load(), 0);
  }
  {  // answers and event streams that take longer than every deadline are not cut
    // Each on its own connection: a busy client could let the idle deadline between them pass.
    HttpClient c(server.port());
    auto slow = c.get("/api/slow");
    EXPECT_EQ(slow.status, 200u);
    EXPECT_EQ(slow.body, "done");
    HttpClient e(server.port());
    auto events = e.get("/api/events");
    EXPECT_EQ(events.body, "data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\n");
  }
  EXPECT_EQ(fetch(server.port(), "POST", "/api/json", {{"Content-Type", "application/json"}}, R"({"path":"ok"})").body,
            "ok");
}

// The state of the server's end of the connection to the client's local `client_port` in
// /proc/net/tcp ("01": established), or empty when the kernel holds none.
std::string server_side_state(std::uint16_t server_port, std::uint16_t client_port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  char local[8], remote[8];
  std::snprintf(local, sizeof local, ":%04X", server_port);
  std::snprintf(remote, sizeof remote, ":%04X", client_port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, l, r, state;
    f >> slot >> l >> r >> state;
    if (l.ends_with(local) && r.ends_with(remote)) return state;
  }
  return {};
}

TEST(ConnectionLimits, AnAnswerThePeerStopsReadingEndsItsConnection) {
  TempDir dir;
  ConnectionOptions o;
  o.write_stall_timeout = 300ms;
  // Far more than the sockets' buffers take.
  auto big = std::make_shared<const std::string>(64u << 20, 'x');
  TestServer server(config_with(dir.path(), [big](Router& r) {
    r.get("/api/big", [big](Request&) -> asio::awaitable<Response> { co_return text_response(200, *big); });
  }),
                    {}, o);
  auto ends = [&](std::uint16_t client_port) {
    return testing::wait_until([&] { return server_side_state(server.port(), client_port) != "01"; }, 120000);
  };
  {
    HttpClient c(server.port());
    c.send_raw("GET /api/big HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(ends(c.local_port())) << "HTTP/1.1";
  }
  {  // windows wide open: only the unread socket holds the answer back
    testing::H2Client h(server.port(), nullptr, 0x7fffffff);
    h.submit_get("/api/big");
    h.send_only();
    EXPECT_TRUE(ends(h.local_port())) << "HTTP/2";
  }
  EXPECT_EQ(fetch(server.port(), "GET", "/health").status, 200u);
}

// Whether a connection on local port `port` is in TIME_WAIT.
bool has_time_wait(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    if (local.ends_with(want) && state == "06") return true;
  }
  return false;
}

TEST(ConnectionLimits, ARestartBindsAtOnceBesideATimeWaitConnection) {
  TempDir dir;
  std::uint16_t port = 0;
  {
    TestServer first(config_with(dir.path()));
    port = first.port();
    // The server closes first, so its side of the connection stays in TIME_WAIT.
    HttpClient c(port);
    EXPECT_EQ(c.request("GET", "/health", {{"Connection", "close"}}).status, 200u);
    EXPECT_TRUE(c.server_closed());
  }
  ASSERT_TRUE(has_time_wait(port));
  TestServer second(config_with(dir.path()), {}, {}, port);
  EXPECT_EQ(second.port(), port);
  EXPECT_EQ(fetch(port, "GET", "/health").status, 200u);
}

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 256) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = before;
  lowered.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(raise_open_file_limit(), static_cast<std::uint64_t>(before.rlim_max));
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace tessara::server
