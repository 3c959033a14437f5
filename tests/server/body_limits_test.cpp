// Request bodies of callers without a credential on the real listener: per-route limits refused
// from the head, the few KiB any route takes from them, the nesting bound of the JSON reader, one
// shared bound (with a share per peer) on what is held for callers on other machines, HTTP/2 stream
// heads under that bound, the whole-body deadline, and memory given back after bursts. LAN callers
// are loopback clients whose address the connection layer replaces (testing::lan_peers).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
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
#include "server/connection.h"
#include "server/memory_return.h"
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
  explicit BodyLimitServer(ConnectionOptions options = {},
                           std::function<PeerAddress(const PeerAddress&)> peers = testing::lan_peers) {
    options.body_budget = budget =
        std::make_shared<BodyBudget>(options.unauthenticated_body_budget, options.unauthenticated_body_per_peer,
                                     options.open_route_reserve, options.open_route_reserve_per_peer,
                                     options.open_route_overflow);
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
      r.post("/api/settings/video-info", [this](Request& req) -> asio::awaitable<Response> {
        auto b = read_json<LimitedBody>(req);
        ++runs;
        co_return text_response(200, std::to_string(b.path.size()));
      });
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
    server = std::make_unique<testing::TestServer>(std::move(config), std::move(peers), options);
  }

  // A POST of JSON `body` from the other LAN peer with a write credential.
  testing::ClientResponse post_paired(const std::string& path, const std::string& body) {
    if (token.empty())
      token = lib.token(testing::AuthLibrary::account(lib.add_user("w", "local_network", true), "w", "local_network", true));
    return HttpClient(port(), "127.0.0.3")
        .request("POST", path, {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}}, body);
  }
  std::string token;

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

TEST(BodyLimits, OpenRoutesTakeAFewKiBFromCallersWithoutACredential) {
  BodyLimitServer s;
  // Only the head and one byte of a 2 MiB body, from many connections of one peer: each is refused
  // from its head and holds nothing, so the peer cannot sit on the shared bound.
  std::vector<std::unique_ptr<HttpClient>> heads;
  for (int i = 0; i < 16; ++i) {
    heads.push_back(std::make_unique<HttpClient>(s.port(), "127.0.0.2"));
    heads.back()->send_raw(post_head("/api/settings/video-info", kBodyLimit) + "{");
  }
  for (auto& c : heads) EXPECT_EQ(c->read_response().status, 413u);
  EXPECT_EQ(s.budget->in_use(), 0u);
  HttpClient lan(s.port(), "127.0.0.3");
  const std::string fits = json_of_size(kUncredentialedBodyLimit);
  const std::string over = json_of_size(kUncredentialedBodyLimit + 1);
  EXPECT_EQ(lan.request("POST", "/api/settings/video-info", {{"Content-Type", "application/json"}}, fits).status, 200u);
  EXPECT_EQ(lan.request("POST", "/api/settings/video-info", {{"Content-Type", "application/json"}}, over).status, 413u);
  // Callers with a credential, and this machine, keep the route's own limit.
  const std::string big = json_of_size(kBodyLimit);
  EXPECT_EQ(s.post_paired("/api/settings/video-info", big).status, 200u);
  EXPECT_EQ(testing::fetch(s.port(), "POST", "/api/settings/video-info", {{"Content-Type", "application/json"}}, big)
                .status,
            200u);
  EXPECT_EQ(s.runs.load(), 3);
}

TEST(BodyLimits, BodiesWithoutACredentialShareOneBoundWithAShareForEachPeer) {
  ConnectionOptions o;
  o.unauthenticated_body_budget = 20 * 1024;
  o.unauthenticated_body_per_peer = 12 * 1024;
  BodyLimitServer s(o);
  const auto lan = asio::ip::make_address(testing::kLanPeer);
  const auto other_lan = asio::ip::make_address(testing::kOtherLanPeer);
  const std::string held = json_of_size(6 * 1024);
  // One LAN peer fills its share with two bodies its handler holds.
  std::vector<std::unique_ptr<HttpClient>> holders;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(std::make_unique<HttpClient>(s.port(), "127.0.0.2"));
    holders.back()->send_raw(post_head("/api/users/login", held.size()) + held);
  }
  ASSERT_TRUE(testing::wait_until([&] { return s.holding.load() == 2; }, 120000));
  EXPECT_EQ(s.budget->in_use(lan), 2 * held.size());
  {  // its next body is refused from the head
    HttpClient more(s.port(), "127.0.0.2");
    more.send_raw(post_head("/api/users/login", held.size()));
    auto r = more.read_response();
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, kBodyBudgetFullText);
    EXPECT_EQ(r.header("Retry-After"), "5");
    EXPECT_TRUE(more.server_closed());
  }
  // Another device is still served, and its bytes are charged as they arrive, not as announced.
  HttpClient other(s.port(), "127.0.0.3");
  const std::string whole = json_of_size(7 * 1024);
  other.send_raw(post_head("/api/users/login", whole.size()) + whole.substr(0, 1000));
  ASSERT_TRUE(testing::wait_until([&] { return s.budget->in_use(other_lan) == 1000; }, 120000));
  asio::write(other.socket(), asio::buffer(whole.substr(1000)));
  ASSERT_TRUE(testing::wait_until([&] { return s.holding.load() == 3; }, 120000));
  EXPECT_EQ(s.budget->in_use(), 2 * held.size() + whole.size());
  {  // the bound as a whole is full now: a body that outgrows it is refused as it arrives
    HttpClient late(s.port(), "127.0.0.3");
    late.send_raw(post_head("/api/users/login", held.size()) + held);
    EXPECT_EQ(late.read_response().status, 503u);
  }
  // Loopback callers and callers with a credential are not counted; a made-up credential is none.
  EXPECT_EQ(testing::fetch(s.port(), "POST", "/api/json", {{"Content-Type", "application/json"}}, held).status, 200u);
  EXPECT_EQ(s.post_paired("/api/json", held).status, 200u);
  {
    HttpClient made_up(s.port(), "127.0.0.2");
    made_up.send_raw(post_head("/api/users/login", 1024, "Authorization: Bearer made.up.token\r\n"));
    EXPECT_EQ(made_up.read_response().status, 503u);
  }
  EXPECT_EQ(s.runs.load(), 2);

  // Once the held bodies are answered and gone, the bound is free again.
  s.release = true;
  for (auto& c : holders) EXPECT_EQ(c->read_response().status, 200u);
  EXPECT_EQ(other.read_response().status, 200u);
  ASSERT_TRUE(testing::wait_until([&] { return s.budget->in_use() == 0; }, 120000));
  HttpClient again(s.port(), "127.0.0.2");
  EXPECT_EQ(again.request("POST", "/api/users/login", {{"Content-Type", "application/json"}}, held).status, 200u);
}

TEST(BodyLimits, BodiesWithoutACredentialShareOneBoundOverHttp2) {
  ConnectionOptions o;
  o.unauthenticated_body_budget = 64 * 1024;
  o.unauthenticated_body_per_peer = 40 * 1024;
  BodyLimitServer s(o);
  const auto lan = asio::ip::make_address(testing::kLanPeer);
  // Over HTTP/2 the bytes are counted as they arrive, with the stream's own from its first frame:
  // the bound holds whether a body starts beyond it or grows past it.
  const std::string held = json_of_size(6 * 1024);
  const std::string small = json_of_size(1024);
  H2Client first(s.port(), "127.0.0.2");
  std::vector<std::int32_t> held_ids;
  for (int i = 0; i < 2; ++i) held_ids.push_back(first.submit("POST", "/api/users/login", &held));
  std::thread first_runs([&] { first.run(); });  // ends once the held streams are answered
  ASSERT_TRUE(testing::wait_until([&] { return s.holding.load() == 2; }, 120000));
  EXPECT_GT(s.budget->in_use(lan), 2 * held.size());
  EXPECT_LE(s.budget->in_use(lan), o.unauthenticated_body_per_peer);

  // The peer's share is spent: its next stream is answered 503 and reset; its connection goes on.
  H2Client more(s.port(), "127.0.0.2");
  const auto refused = more.submit("POST", "/api/users/login", &held);
  more.run();
  EXPECT_EQ(more.answers_[refused].status, "503");
  EXPECT_EQ(more.answers_[refused].body, kBodyBudgetFullText);
  EXPECT_EQ(more.answers_[refused].headers["retry-after"], "5");
  // Another device is served meanwhile, over either protocol, until the bound as a whole is full.
  H2Client other(s.port(), "127.0.0.3");
  const auto served = other.submit("POST", "/api/users/verify", &small);
  other.run();
  EXPECT_EQ(other.answers_[served].status, "200");
  {
    HttpClient h1(s.port(), "127.0.0.3");
    EXPECT_EQ(h1.request("POST", "/api/users/verify", {{"Content-Type", "application/json"}}, small).status, 200u);
  }
  // Loopback callers over HTTP/2 are not counted.
  H2Client local(s.port());
  const auto local_id = local.submit("POST", "/api/json", &held);
  local.run();
  EXPECT_EQ(local.answers_[local_id].status, "200");
  EXPECT_EQ(s.holding.load(), 2);

  s.release = true;
  first_runs.join();
  for (auto id : held_ids) EXPECT_EQ(first.answers_[id].status, "200");
  ASSERT_TRUE(testing::wait_until([&] { return s.budget->in_use() == 0; }, 120000));
  // Now the body fits, on the connection that was refused before.
  const auto again = more.submit("POST", "/api/users/login", &held);
  more.run();
  EXPECT_EQ(more.answers_[again].status, "200");
  EXPECT_EQ(more.answers_[again].body, std::to_string(held.size() - 11));
}

TEST(BodyLimits, Http2StreamHeadsOfACallerWithoutACredentialAreBounded) {
  ConnectionOptions o;
  o.unauthenticated_body_per_peer = 128 * 1024;
  BodyLimitServer s(o);
  const auto lan = asio::ip::make_address(testing::kLanPeer);
  // Heads only on the login route (its handler waits for a body that never comes), many per
  // connection and over several connections of one peer.
  constexpr std::size_t kEach = 40;
  std::vector<std::unique_ptr<H2Client>> conns;
  for (int c = 0; c < 4; ++c) {
    conns.push_back(std::make_unique<H2Client>(s.port(), "127.0.0.2"));
    auto& h = *conns.back();
    for (std::size_t i = 0; i < kEach; ++i) h.submit("POST", "/api/users/login", nullptr, /*stall=*/true);
    // What does not fit in the peer's share is refused, for the client to retry later.
    ASSERT_TRUE(h.run_until([&] { return h.closed_with(NGHTTP2_REFUSED_STREAM) >= kEach / 2; }))
        << "connection " << c << ": " << h.closed_with(NGHTTP2_REFUSED_STREAM) << " refused";
  }
  std::size_t open = 0;
  for (auto& h : conns) {
    h->run_until([] { return false; }, 300);  // the last refusals
    open += kEach - h->closed_with(NGHTTP2_REFUSED_STREAM);
  }
  // Each stream is charged about 8 KiB and its fields, and the peer cannot outgrow its share.
  EXPECT_GE(open, 8u);
  EXPECT_LE(open, o.unauthenticated_body_per_peer / (8 * 1024));
  EXPECT_GT(s.budget->in_use(lan), open * 8 * 1024);
  EXPECT_LE(s.budget->in_use(lan), o.unauthenticated_body_per_peer);
  // Another device still signs in, over either protocol.
  const std::string small = json_of_size(64);
  EXPECT_EQ(HttpClient(s.port(), "127.0.0.3")
                .request("POST", "/api/users/verify", {{"Content-Type", "application/json"}}, small)
                .status,
            200u);
  H2Client other(s.port(), "127.0.0.3");
  const auto verify = other.submit("POST", "/api/users/verify", &small);
  other.run();
  EXPECT_EQ(other.answers_[verify].status, "200");
  // A head over the limit as HPACK counts it (32 bytes a field besides its text) resets its stream
  // at the first field past the bound.
  std::vector<std::pair<std::string, std::string>> fields;
  for (std::size_t i = 0; i * 32 <= detail::kHeadLimit; ++i) fields.emplace_back("x-" + std::to_string(i), "v");
  const auto huge = other.submit("GET", "/api/users/verify", nullptr, false, "", fields);
  other.run();
  EXPECT_EQ(other.answers_[huge].error, static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  EXPECT_TRUE(other.answers_[huge].status.empty());
  // Once the peer has gone, nothing of it is held.
  conns.clear();
  EXPECT_TRUE(testing::wait_until([&] { return s.budget->in_use() == 0; }, 120000));
}

TEST(BodyLimits, Http2AnswersWaitingForAWindowHoldNothingAndEndOnceTheyCannotSend) {
  ConnectionOptions o;
  o.write_stall_timeout = 300ms;
  BodyLimitServer s(o);
  const auto lan = asio::ip::make_address(testing::kLanPeer);
  // A peer that lets no DATA through: the answers' heads go out, their bodies wait.
  constexpr std::size_t kStreams = 50;
  H2Client shut(s.port(), "127.0.0.2", /*initial_window=*/0);
  for (std::size_t i = 0; i < kStreams; ++i) shut.submit_get("/health");
  ASSERT_TRUE(shut.run_until([&] { return shut.answered() == kStreams; }));
  // Each request was handed to its handler: none of them holds anything of the bound.
  EXPECT_EQ(s.budget->in_use(lan), 0u);
  // Nothing can be sent while the window stays shut: each answer ends with its stream.
  ASSERT_TRUE(shut.run_until([&] {
    return std::all_of(shut.answers_.begin(), shut.answers_.end(), [](const auto& a) { return a.second.closed; });
  }));
  for (const auto& [id, a] : shut.answers_) {
    EXPECT_EQ(a.error, static_cast<std::uint32_t>(NGHTTP2_CANCEL)) << id;
    EXPECT_TRUE(a.body.empty()) << id;
  }
  // The address is still served: a new connection from it is answered.
  H2Client open(s.port(), "127.0.0.2");
  const auto health = open.submit_get("/health");
  open.run();
  EXPECT_EQ(open.answers_[health].status, "200");
}

// 64 addresses of one network: 127.0.1.N connects as 10.1.0.N; 127.0.0.2 and .3 as lan_peers.
PeerAddress many_lan_peers(const PeerAddress& real) {
  const auto b = real.ip.to_v4().to_bytes();
  if (b[0] == 127 && b[1] == 0 && b[2] == 1)
    return PeerAddress{asio::ip::address_v4({10, 1, 0, b[3]}), real.port};
  return testing::lan_peers(real);
}

TEST(BodyLimits, PeersThatFillTheSharedBoundLeaveSignInAndCredentialedCallersServed) {
  ConnectionOptions o;
  o.unauthenticated_body_budget = 128 * 1024;
  o.unauthenticated_body_per_peer = 4 * 1024;
  BodyLimitServer s(o, many_lan_peers);
  s.release = true;
  // Each of 64 addresses: a body that never ends on a route that takes any caller's few KiB, one
  // on an open write route, answers waiting for a window it keeps shut, and an open route's
  // stream whose body never comes.
  constexpr int kPeers = 64;
  std::vector<std::unique_ptr<HttpClient>> slow;
  std::vector<std::unique_ptr<H2Client>> shut;
  for (int n = 1; n <= kPeers; ++n) {
    const std::string from = "127.0.1." + std::to_string(n);
    slow.push_back(std::make_unique<HttpClient>(s.port(), from.c_str()));
    slow.back()->send_raw(post_head("/api/settings/video-info", 8000) + "{" + std::string(2047, ' '));
    slow.push_back(std::make_unique<HttpClient>(s.port(), from.c_str()));
    slow.back()->send_raw(post_head("/api/users/verify", 4000) + "{" + std::string(1999, ' '));
    shut.push_back(std::make_unique<H2Client>(s.port(), from.c_str(), /*initial_window=*/0));
    for (int i = 0; i < 10; ++i) shut.back()->submit_get("/health");
    shut.back()->submit("POST", "/api/users/verify", nullptr, /*stall=*/true);
    shut.back()->send_only();
  }
  // 64 times 2 KiB: the shared bound is full.
  ASSERT_TRUE(testing::wait_until(
      [&] { return s.budget->in_use(BodyBudget::Pool::Shared) == o.unauthenticated_body_budget; }, 120000))
      << s.budget->in_use(BodyBudget::Pool::Shared);
  const std::string small = json_of_size(64);
  const std::vector<std::pair<std::string, std::string>> json{{"Content-Type", "application/json"}};
  {  // the shared bound is full for another address's other routes
    HttpClient c(s.port(), "127.0.0.3");
    EXPECT_EQ(c.request("POST", "/api/settings/video-info", json, small).status, 503u);
  }
  // Another address still signs in, over either protocol.
  EXPECT_EQ(HttpClient(s.port(), "127.0.0.3").request("POST", "/api/users/verify", json, small).status, 200u);
  H2Client other(s.port(), "127.0.0.3");
  const auto verify = other.submit("POST", "/api/users/verify", &small);
  // A caller with a credential is served: the layers decide before anything is refused.
  const std::string token =
      s.lib.token(testing::AuthLibrary::account(s.lib.add_user("w", "local_network", true), "w", "local_network", true));
  const auto paired = other.submit("POST", "/api/json", &small, false, "application/json",
                                   {{"authorization", "Bearer " + token}});
  // One that only names a credential is refused as without one.
  const auto made_up = other.submit("POST", "/api/settings/video-info", &small, false, "application/json",
                                    {{"authorization", "Bearer made.up.token"}});
  other.run();
  EXPECT_EQ(other.answers_[verify].status, "200");
  EXPECT_EQ(other.answers_[paired].status, "200");
  EXPECT_EQ(other.answers_[made_up].status, "503");
  EXPECT_EQ(other.answers_[made_up].body, kBodyBudgetFullText);
  // Once the peers have gone, nothing of them is held.
  slow.clear();
  shut.clear();
  EXPECT_TRUE(testing::wait_until([&] { return s.budget->in_use() == 0; }, 120000)) << s.budget->in_use();
}

// Addresses that filled the open routes' pool with HTTP/2 heads whose bodies never come (about
// 8 KiB each, the most a stream is charged) leave what is left of it too small for another stream;
// an address that holds nothing still gets its sign-in funded, over either protocol.
TEST(BodyLimits, Http2SignInFromANewAddressIsFundedBesideAFullOpenPool) {
  ConnectionOptions o;
  o.open_route_reserve = 96 * 1024;
  o.open_route_overflow = 96 * 1024;
  BodyLimitServer s(o, many_lan_peers);
  constexpr int kPeers = 8;
  std::vector<std::unique_ptr<H2Client>> heads;
  for (int n = 1; n <= kPeers; ++n) {
    const std::string from = "127.0.1." + std::to_string(n);
    heads.push_back(std::make_unique<H2Client>(s.port(), from.c_str()));
    auto& h = *heads.back();
    for (int i = 0; i < 5; ++i) h.submit("POST", "/api/users/verify", nullptr, /*stall=*/true);
    // Streams are taken in order: once the last is answered, each head before it was funded or refused.
    const auto last = h.submit_get("/health");
    ASSERT_TRUE(h.run_until([&] { return !h.answers_[last].status.empty(); })) << from;
  }
  const std::size_t filled = s.budget->in_use(BodyBudget::Pool::OpenRoutes);
  ASSERT_GT(filled, o.open_route_reserve - 8 * 1024);
  EXPECT_LE(filled, o.open_route_reserve + o.open_route_overflow);

  const std::string small = json_of_size(64);
  H2Client fresh(s.port(), "127.0.0.3");
  const auto verify = fresh.submit("POST", "/api/users/verify", &small);
  fresh.run();
  EXPECT_EQ(fresh.answers_[verify].status, "200") << "reset " << fresh.answers_[verify].error;
  EXPECT_EQ(HttpClient(s.port(), "127.0.0.2")
                .request("POST", "/api/users/verify", {{"Content-Type", "application/json"}}, small)
                .status,
            200u);
  heads.clear();
  EXPECT_TRUE(testing::wait_until([&] { return s.budget->in_use() == 0; }, 120000)) << s.budget->in_use();
}

// This process's resident size is the server's (plus the clients' few buffers): the tests below
// compare it with a baseline after a burst, once the trim the burst's end asks for has run.
constexpr std::size_t kMemoryTolerance = 50u * 1000 * 1000;

TEST(BodyLimits, MemoryOfABurstOfHeldBodiesGoesBackToTheSystem) {
  // The handler reads each body as JSON, as the routes do: the pieces of the parse, spread over the
  // allocator's arenas, are what stays resident without a trim (about 80 MB here), where the
  // bodies alone go back by themselves. The bodies are this machine's (the shared bound does not
  // cover them): any burst is followed by a trim.
  constexpr std::size_t kBodies = 32;
  BodyLimitServer s;
  const std::string body = json_of_size(kBodyLimit - 1);
  const std::string head = post_head("/api/users/login", body.size());
  // One request first, so that what the first connection and handler allocate for good is in the
  // baseline.
  s.release = true;
  ASSERT_EQ(HttpClient(s.port()).request("POST", "/api/users/login", {{"Content-Type", "application/json"}},
                                         json_of_size(1024))
                .status,
            200u);
  s.release = false;
  s.holding = 0;
  const std::size_t baseline = testing::resident_bytes();
  const auto trims_before = memory_trims_done();

  std::vector<std::unique_ptr<HttpClient>> clients;
  for (std::size_t i = 0; i < kBodies; ++i) {
    clients.push_back(std::make_unique<HttpClient>(s.port()));
    asio::write(clients.back()->socket(), std::array{asio::buffer(head), asio::buffer(body)});
  }
  ASSERT_TRUE(testing::wait_until([&] { return s.holding.load() == static_cast<int>(kBodies); }, 180000));
  // Every body is held, and its parsed copy: the burst is well past the tolerance.
  const std::size_t peak = testing::resident_bytes();
  EXPECT_GT(peak, baseline + 2 * kMemoryTolerance) << "baseline " << baseline << ", peak " << peak;

  s.release = true;
  for (auto& c : clients) EXPECT_EQ(c->read_response().status, 200u);
  clients.clear();
  ASSERT_TRUE(testing::wait_until([&] { return memory_trims_done() > trims_before; }, 120000));
  const std::size_t after = testing::resident_bytes();
  EXPECT_LT(after, baseline + kMemoryTolerance) << "baseline " << baseline << ", peak " << peak << ", after " << after;
}

TEST(BodyLimits, MemoryOfABurstOfHttp2StreamHeadsGoesBackToTheSystem) {
  // Heads only, no body: nothing of the body bound is held, and the streams' many small pieces are
  // what stays resident without a trim.
  constexpr int kConnections = 128, kStreams = 100;
  BodyLimitServer s;
  {
    H2Client warm(s.port());
    const std::string small = json_of_size(64);
    warm.submit("POST", "/api/users/verify", &small);
    warm.run();
  }
  const std::size_t baseline = testing::resident_bytes();
  const std::size_t held_before = held_memory();
  const auto trims_before = memory_trims_done();
  std::vector<std::unique_ptr<H2Client>> conns;
  for (int c = 0; c < kConnections; ++c) {
    conns.push_back(std::make_unique<H2Client>(s.port()));
    for (int i = 0; i < kStreams; ++i) conns.back()->submit("POST", "/api/users/login", nullptr, /*stall=*/true);
    conns.back()->run_until([] { return true; });  // sends the heads
  }
  ASSERT_TRUE(testing::wait_until(
      [&] { return held_memory() >= held_before + std::size_t{kConnections} * kStreams * 8 * 1024; }, 180000))
      << held_memory() - held_before;
  const std::size_t peak = testing::resident_bytes();
  EXPECT_GT(peak, baseline + 2 * kMemoryTolerance) << "baseline " << baseline << ", peak " << peak;
  conns.clear();
  ASSERT_TRUE(testing::wait_until([&] { return held_memory() <= held_before + 1024 * 1024; }, 120000));
  ASSERT_TRUE(testing::wait_until([&] { return memory_trims_done() > trims_before; }, 120000));
  const std::size_t after = testing::resident_bytes();
  EXPECT_LT(after, baseline + kMemoryTolerance) << "baseline " << baseline << ", peak " << peak << ", after " << after;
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

TEST(BodyBudget, EachPeerHasAShareOfTheWhole) {
  const auto a = asio::ip::make_address("192.168.1.50"), b = asio::ip::make_address("192.168.1.51");
  auto budget = std::make_shared<BodyBudget>(100, 70);
  auto first = budget->take(a, 60);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->grow(11));  // past the peer's share
  EXPECT_TRUE(first->grow(10));
  EXPECT_FALSE(budget->take(a, 1));
  auto second = budget->take(b, 20);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->grow(11));  // past the whole
  EXPECT_EQ(budget->in_use(), 90u);
  first->shrink(30);
  EXPECT_EQ(budget->in_use(a), 40u);
  EXPECT_TRUE(second->grow(30));
  first.reset();
  EXPECT_EQ(budget->in_use(a), 0u);
  EXPECT_EQ(budget->in_use(), 50u);
  second.reset();
  EXPECT_EQ(budget->in_use(), 0u);
  EXPECT_TRUE(budget->take(a, 70));
}

TEST(BodyBudget, TheOpenRoutesHaveAPoolTheOthersCannotTake) {
  const auto a = asio::ip::make_address("192.168.1.50"), b = asio::ip::make_address("192.168.1.51");
  auto budget = std::make_shared<BodyBudget>(100, 100, 30, 20, /*open_overflow=*/0);
  auto shared = budget->take(a, 100);
  ASSERT_TRUE(shared);
  EXPECT_FALSE(budget->take(b, 1));
  auto open_a = budget->take(a, 20, BodyBudget::Pool::OpenRoutes);
  ASSERT_TRUE(open_a);
  EXPECT_FALSE(open_a->grow(1));  // the peer's share of the pool
  auto open_b = budget->take(b, 10, BodyBudget::Pool::OpenRoutes);
  ASSERT_TRUE(open_b);
  EXPECT_FALSE(open_b->grow(1));  // the whole pool
  EXPECT_EQ(budget->in_use(BodyBudget::Pool::Shared), 100u);
  EXPECT_EQ(budget->in_use(BodyBudget::Pool::OpenRoutes), 30u);
  EXPECT_EQ(budget->in_use(a), 120u);
  open_a.reset();
  EXPECT_TRUE(open_b->grow(10));
  EXPECT_EQ(budget->in_use(BodyBudget::Pool::Shared), 100u);
  // Which routes draw on it: those with the small limit.
  EXPECT_EQ(body_pool_for_limit(kSmallBodyLimit), BodyBudget::Pool::OpenRoutes);
  EXPECT_EQ(body_pool_for_limit(kSmallBodyLimit + 1), BodyBudget::Pool::Shared);
  EXPECT_EQ(body_pool_for_limit(kBodyLimit), BodyBudget::Pool::Shared);
}

TEST(BodyBudget, PastAFullOpenPoolAnAddressHoldingNothingOrWithinItsFairShareDrawsOnABoundedOverflow) {
  auto at = [](int n) { return asio::ip::make_address("192.168.1." + std::to_string(n)); };
  constexpr auto kOpen = BodyBudget::Pool::OpenRoutes;
  auto budget = std::make_shared<BodyBudget>(100, 100, 60, 40, 40);
  auto a = budget->take(at(1), 40, kOpen), b = budget->take(at(2), 20, kOpen);
  ASSERT_TRUE(a && b);
  // Full: an address at or above an even split (60 over 2) gets nothing more, one below it grows to it.
  EXPECT_FALSE(a->grow(1));
  EXPECT_TRUE(b->grow(10));
  EXPECT_FALSE(b->grow(1));
  // One that holds nothing is funded, and then grows within its split (60 over 3) only.
  auto c = budget->take(at(3), 15, kOpen);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->grow(6));
  EXPECT_TRUE(c->grow(5));
  auto d = budget->take(at(4), 10, kOpen);
  ASSERT_TRUE(d);
  // The overflow is spent: nothing more, whoever asks.
  EXPECT_EQ(budget->in_use(kOpen), 100u);
  EXPECT_FALSE(budget->take(at(5), 1, kOpen));
  a.reset();
  EXPECT_TRUE(budget->take(at(5), 1, kOpen));
  // The shared bound has no overflow.
  auto shared = budget->take(at(1), 100);
  ASSERT_TRUE(shared);
  EXPECT_FALSE(budget->take(at(2), 1));
}

}  // namespace
}  // namespace tessara::server
