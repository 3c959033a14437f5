// Request bodies of callers without a credential on the real listener: per-route limits refused
// from the head, the nesting bound of the JSON reader, one shared bound on what is buffered for
// callers on other machines, and the whole-body deadline. LAN callers are loopback clients whose
// address the connection layer replaces (testing::lan_peers).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "auth_fixture.h"
#include "h2_client.h"
#include "server/body_budget.h"
#include "server/middleware/access_control.h"
#include "server/request_readers.h"
#include "server_fixture.h"

namespace tessara::server {
namespace {

using namespace std::chrono_literals;
using testing::H2Client;
using testing::HttpClient;

struct LimitedBody {
  std::string path;
  static constexpr auto schema() { return record("LimitedBody", field("path", &LimitedBody::path)); }
};

// {"path":"xxx..."} of exactly `size` bytes.
std::string json_of_size(std::size_t size) { return R"({"path":")" + std::string(size - 11, 'x') + R"("})"; }

std::string post_head(const std::string& path, std::size_t length, const std::string& extra = {}) {
  return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Routes behind the real access-control layer: the login path is open to other machines without a
// credential, /api/json needs one. /api/users/login keeps its request (and so its body) until the
// test lets it go.
struct BodyLimitServer {
  explicit BodyLimitServer(ConnectionOptions options = {}) {
    options.body_budget = budget = std::make_shared<BodyBudget>(options.unauthenticated_body_budget);
    RouterConfig config = testing::config_with(lib.dir(), [this](Router& r) {
      r.post("/api/json", [this](Request& req) -> asio::awaitable<Response> {
        auto b = read_json<LimitedBody>(req);
        ++runs;
        co_return text_response(200, std::to_string(b.path.size()));
      });
      r.post(
          "/api/users/verify",
          [this](Request& req) -> asio::awaitable<Response> {
            auto b = read_json<LimitedBody>(req);
            ++runs;
            co_return text_response(200, std::to_string(b.path.size()));
          },
          RouteOptions{.body_limit = kSmallBodyLimit});
      r.post("/api/users/login", [this](Request& req) -> asio::awaitable<Response> {
        auto b = read_json<LimitedBody>(req);
        ++holding;
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (int i = 0; i < 12000 && !release; ++i) {
          t.expires_after(10ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        co_return text_response(200, std::to_string(b.path.size()));
      });
    });
    config.access_control = access_control_layer(make_access_control_state(*lib.state));
    server = std::make_unique<testing::TestServer>(std::move(config), testing::lan_peers, options);
  }

  testing::AuthLibrary lib;
  std::shared_ptr<BodyBudget> budget;
  std::atomic<int> runs{0};
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  std::unique_ptr<testing::TestServer> server;
  std::uint16_t port() const { return server->port(); }
};

TEST(BodyLimits, SmallRoutesRefuseLongerBodiesFromTheHead) {
  BodyLimitServer s;
  {  // announced longer than the route takes: answered at once, nothing of the body read
    HttpClient c(s.port(), "127.0.0.2");
    c.send_raw(post_head("/api/users/verify", 1'000'000));
    auto r = c.read_response();
    EXPECT_EQ(r.status, 413u);
    EXPECT_EQ(r.body, kBodyTooLargeText);
    EXPECT_TRUE(c.server_closed());
  }
  {  // chunked: refused once it goes past the limit
    HttpClient c(s.port());
    const std::string chunk(3000, 'x');
    c.send_raw("POST /api/users/verify HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
               "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" + chunk + "\r\nbb8\r\n" + chunk + "\r\n0\r\n\r\n");
    EXPECT_EQ(c.read_response().status, 413u);
  }
  EXPECT_EQ(s.runs.load(), 0);
  // Up to the limit, and the usual limit elsewhere, bodies are read as always.
  const std::string fits = json_of_size(kSmallBodyLimit);
  EXPECT_EQ(testing::fetch(s.port(), "POST", "/api/users/verify", {{"Content-Type", "application/json"}}, fits).status,
            200u);
  const std::string token = s.lib.token(testing::AuthLibrary::account(s.lib.add_user("w", "local_network", true), "w",
                                                                      "local_network", true));
  HttpClient lan(s.port(), "127.0.0.2");
  auto big = lan.request("POST", "/api/json", {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
                         json_of_size(64 * 1024));
  EXPECT_EQ(big.status, 200u) << big.body;
  EXPECT_EQ(s.runs.load(), 2);
}

TEST(BodyLimits, NestingPastTheBoundIsTheReadersSyntaxRefusal) {
  BodyLimitServer s;
  HttpClient c(s.port(), "127.0.0.2");
  auto deep = c.request("POST", "/api/users/verify", {{"Content-Type", "application/json"}}, std::string(4000, '['));
  EXPECT_EQ(deep.status, 400u);
  EXPECT_EQ(deep.body, std::string(kJsonSyntaxPrefix) + "recursion limit exceeded");
  EXPECT_EQ(s.runs.load(), 0);
}

TEST(BodyLimits, BodiesWithoutACredentialShareOneBoundAcrossPeers) {
  ConnectionOptions o;
  o.unauthenticated_body_budget = 100 * 1024;
  BodyLimitServer s(o);
  const std::string held = json_of_size(80 * 1024);
  // One LAN peer's body is held by its handler.
  HttpClient first(s.port(), "127.0.0.2");
  first.send_raw(post_head("/api/users/login", held.size()) + held);
  ASSERT_TRUE(testing::wait_until([&] { return s.holding.load() == 1; }, 120000));
  EXPECT_EQ(s.budget->in_use(), held.size());

  // Another peer's body that does not fit beside it is refused from its head, whatever it is.
  {
    HttpClient other(s.port(), "127.0.0.3");
    other.send_raw(post_head("/api/users/login", 40 * 1024));
    auto r = other.read_response();
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, kBodyBudgetFullText);
    EXPECT_EQ(r.header("Retry-After"), "5");
    EXPECT_TRUE(other.server_closed());
  }
  // A chunked body is held for the most its route takes: 2 MiB do not fit either.
  {
    HttpClient other(s.port(), "127.0.0.3");
    other.send_raw("POST /api/users/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(other.read_response().status, 503u);
  }
  // Loopback callers and callers with a credential are not counted.
  EXPECT_EQ(testing::fetch(s.port(), "POST", "/api/json", {{"Content-Type", "application/json"}}, held).status, 200u);
  const std::string token = s.lib.token(testing::AuthLibrary::account(s.lib.add_user("w", "local_network", true), "w",
                                                                      "local_network", true));
  HttpClient lan(s.port(), "127.0.0.3");
  EXPECT_EQ(lan.request("POST", "/api/json", {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
                        held)
                .status,
            200u);
  // A made-up credential counts as none.
  {
    HttpClient other(s.port(), "127.0.0.3");
    other.send_raw(post_head("/api/users/login", 40 * 1024, "Authorization: Bearer made.up.token\r\n"));
    EXPECT_EQ(other.read_response().status, 503u);
  }
  EXPECT_EQ(s.runs.load(), 2);

  // Once the held body is answered and gone, the bound is free again.
  s.release = true;
  EXPECT_EQ(first.read_response().status, 200u);
  ASSERT_TRUE(testing::wait_until([&] { return s.budget->in_use() == 0; }, 120000));
  HttpClient again(s.port(), "127.0.0.3");
  EXPECT_EQ(again.request("POST", "/api/users/login", {{"Content-Type", "application/json"}}, json_of_size(40 * 1024))
                .status,
            200u);
}

TEST(BodyLimits, BodiesWithoutACredentialShareOneBoundOverHttp2) {
  ConnectionOptions o;
  o.unauthenticated_body_budget = 100 * 1024;
  BodyLimitServer s(o);
  // Over HTTP/2 the bytes are counted as they arrive: the bound holds whether a body starts beyond
  // it or grows past it.
  const std::string held = json_of_size(80 * 1024);
  const std::string more = json_of_size(40 * 1024);
  H2Client first(s.port(), "127.0.0.2");
  const auto held_id = first.submit("POST", "/api/users/login", &held);
  std::thread first_runs([&] { first.run(); });  // ends once the held stream is answered
  ASSERT_TRUE(testing::wait_until([&] { return s.holding.load() == 1; }, 120000));
  EXPECT_EQ(s.budget->in_use(), held.size());

  // Another peer's stream that does not fit is answered 503 and reset; its connection goes on.
  H2Client other(s.port(), "127.0.0.3");
  const auto refused = other.submit("POST", "/api/users/login", &more);
  other.run();
  EXPECT_EQ(other.answers_[refused].status, "503");
  EXPECT_EQ(other.answers_[refused].body, kBodyBudgetFullText);
  EXPECT_EQ(other.answers_[refused].headers["retry-after"], "5");
  // The bound is the same one HTTP/1.1 bodies count against, both ways.
  {
    HttpClient h1(s.port(), "127.0.0.3");
    h1.send_raw(post_head("/api/users/login", more.size()));
    EXPECT_EQ(h1.read_response().status, 503u);
  }
  EXPECT_EQ(s.budget->in_use(), held.size());
  // Loopback callers over HTTP/2 are not counted.
  H2Client local(s.port());
  const auto local_id = local.submit("POST", "/api/json", &held);
  local.run();
  EXPECT_EQ(local.answers_[local_id].status, "200");
  EXPECT_EQ(s.holding.load(), 1);

  s.release = true;
  first_runs.join();
  EXPECT_EQ(first.answers_[held_id].status, "200");
  ASSERT_TRUE(testing::wait_until([&] { return s.budget->in_use() == 0; }, 120000));
  // Now the body fits, on the connection that was refused before.
  const auto again = other.submit("POST", "/api/users/login", &more);
  other.run();
  EXPECT_EQ(other.answers_[again].status, "200");
  EXPECT_EQ(other.answers_[again].body, std::to_string(more.size() - 11));
}

TEST(BodyLimits, MemoryOfABurstOfHeldBodiesGoesBackToTheSystem) {
  // A bound large enough that the burst is several times the tolerance below. The server runs in
  // this process, so this process's resident size is the server's (plus the clients' few buffers).
  // The handler reads each body as JSON, as the open routes do: the pieces of the parse, spread over
  // the allocator's arenas, are what stays resident without a trim (about 80 MB here), where the
  // bodies alone go back by themselves.
  constexpr std::size_t kBodies = 32;
  constexpr std::size_t kTolerance = 50u * 1000 * 1000;
  ConnectionOptions o;
  o.unauthenticated_body_budget = 256 * 1024 * 1024;
  BodyLimitServer s(o);
  const std::string body = json_of_size(kBodyLimit - 1);
  const std::string head = post_head("/api/users/login", body.size());
  // One request first, so that what the first connection and handler allocate for good is in the
  // baseline.
  s.release = true;
  ASSERT_EQ(HttpClient(s.port(), "127.0.0.2").request("POST", "/api/users/login", {{"Content-Type", "application/json"}},
                                                      json_of_size(1024))
                .status,
            200u);
  s.release = false;
  s.holding = 0;
  const std::size_t baseline = testing::resident_bytes();
  const auto trims_before = BodyBudget::trims_done();

  std::vector<std::unique_ptr<HttpClient>> clients;
  for (std::size_t i = 0; i < kBodies; ++i) {
    clients.push_back(std::make_unique<HttpClient>(s.port(), i % 2 ? "127.0.0.2" : "127.0.0.3"));
    asio::write(clients.back()->socket(), std::array{asio::buffer(head), asio::buffer(body)});
  }
  ASSERT_TRUE(testing::wait_until([&] { return s.holding.load() == static_cast<int>(kBodies); }, 180000));
  // Every body is held, and its parsed copy: the burst is well past the tolerance.
  EXPECT_EQ(s.budget->in_use(), kBodies * body.size());
  const std::size_t peak = testing::resident_bytes();
  EXPECT_GT(peak, baseline + 2 * kTolerance) << "baseline " << baseline << ", peak " << peak;

  s.release = true;
  for (auto& c : clients) EXPECT_EQ(c->read_response().status, 200u);
  clients.clear();
  ASSERT_TRUE(testing::wait_until([&] { return s.budget->in_use() == 0; }, 120000));
  ASSERT_TRUE(testing::wait_until([&] { return BodyBudget::trims_done() > trims_before; }, 120000));
  const std::size_t after = testing::resident_bytes();
  EXPECT_LT(after, baseline + kTolerance) << "baseline " << baseline << ", peak " << peak << ", after " << after;
}

TEST(BodyLimits, ABodyThatTricklesEndsAtTheWholeBodyDeadline) {
  ConnectionOptions o;
  o.body_whole_timeout = 300ms;  // the no-progress deadline stays at its minute
  BodyLimitServer s(o);
  s.release = true;
  HttpClient c(s.port(), "127.0.0.2");
  c.send_raw(post_head("/api/users/login", 100'000) + "{");
  // Every byte is progress; the connection still ends. Bounded: at most two minutes of bytes.
  bool closed = false;
  for (int i = 0; i < 2400 && !closed; ++i) {
    boost::system::error_code ec;
    asio::write(c.socket(), asio::buffer(" ", 1), ec);
    if (ec) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
    char probe;
    const ssize_t n = ::recv(c.socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(s.holding.load(), 0);
  EXPECT_TRUE(testing::wait_until([&] { return s.budget->in_use() == 0; }, 120000));
}

TEST(BodyBudget, HoldsGrowAndGoBack) {
  auto budget = std::make_shared<BodyBudget>(100);
  auto a = budget->take(60);
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget->take(41));
  EXPECT_TRUE(a->grow(40));
  EXPECT_FALSE(a->grow(1));
  EXPECT_EQ(budget->in_use(), 100u);
  a.reset();
  EXPECT_EQ(budget->in_use(), 0u);
  EXPECT_TRUE(budget->take(100));
}

}  // namespace
}  // namespace tessara::server
