// The /remote proxy on the real listener, in front of loopback upstreams: a fake that records what
// it receives, and a second listener serving a file with ranges and a body that never ends.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "server/file_responder.h"
#include "server/remote_server_proxy.h"
#include "server_fixture.h"
#include "services/net/remote_proxy.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"
#include "support/test_env.h"

namespace tessara::server {
namespace {

using testing::ClientResponse;
using testing::HttpClient;
using testing::TestServer;
using tessara::testing::FakeHttpServer;
using tessara::testing::FakeRequest;
using tessara::testing::FakeResponse;
using tessara::testing::TempDir;

// The header lines of a fake's request, without the request line.
std::vector<std::string> header_lines(const FakeRequest& r) {
  std::vector<std::string> out;
  // The first CRLF ends the request line, so the search starts there. Without any CRLF the loop
  // does not run and the result is empty.
  std::size_t pos = r.headers.find("\r\n");
  // Each pass starts at the CRLF before a line. A last line without a terminator is taken to the
  // end of the text, and npos then stops the loop. If the text ends in CRLF, an empty string comes
  // last: "GET / HTTP/1.1\r\nA: 1\r\n" gives "A: 1" and "".
  while (pos != std::string::npos) {
    pos += 2;
    const auto end = r.headers.find("\r\n", pos);
    out.push_back(r.headers.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    pos = end;
  }
  return out;
}

// Returns the values of the headers called `name`, in the order they arrived, so a test can check
// repeats and their order as well as absence.
std::vector<std::string> lines_named(const FakeRequest& r, std::string_view name) {
  std::vector<std::string> out;
  // The colon must follow directly after the name, so "TE" does not match a longer name that
  // starts with it; the length test keeps that index in range. For "X-Empty:" no character follows
  // the colon, and min() turns npos into 8, the line's length, so substr gives an empty value
  // instead of throwing.
  for (const auto& line : header_lines(r))
    if (line.size() > name.size() && line[name.size()] == ':' && iequals(std::string_view(line).substr(0, name.size()), name))
      out.push_back(line.substr(std::min(line.size(), line.find_first_not_of(' ', name.size() + 1))));
  return out;
}

// A loopback port on which nothing listens.
std::uint16_t closed_port() {
  // Binding to port 0 lets the system pick a free port. The acceptor closes when the function
  // returns, so a later connection to that port finds no listener.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::string remote_server_proxy_closed_url() { return "http://127.0.0.1:" + std::to_string(closed_port()); }

// Runs the proxy inside a real TestServer and shares `target_` with it. A test can therefore
// switch the remote server while the listener is running, and send() then goes through the proxy
// to that target.
class RemoteProxyTest : public ::testing::Test {
 protected:
  // A small body limit keeps the boundary test quick; the production one is checked as a value.
  static constexpr std::size_t kTestBodyLimit = 1024 * 1024;

  RemoteProxyTest() {
    // Keeps log lines out of the test output. Tests that care about them read them through
    // core::log::Capture.
    core::log::set_stdout(false);
    auto cfg = testing::config_with(dir_.path());
    RemoteServerProxyOptions options;
    options.body_limit = kTestBodyLimit;
    cfg.remote_proxy = remote_server_proxy(target_, options);
    server_ = std::make_unique<TestServer>(std::move(cfg));
  }

  void set_target(std::string url, std::optional<std::string> fallback = std::nullopt,
                  std::optional<std::string> token = std::nullopt) {
    // Puts a whole new target in place, so a fallback or token from an earlier call does not carry
    // over when the argument is left out. The next request sees the change without a restart of
    // the server.
    target_->target() = std::make_shared<services::RemoteProxyTarget>(
        services::RemoteProxyTarget{std::move(url), std::move(fallback), std::move(token)});
  }

  ClientResponse send(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string body = {}) {
    return testing::fetch(server_->port(), std::move(method), std::move(target), std::move(headers), std::move(body));
  }

  // The order of these members matters. `target_` and `dir_` exist before the constructor body
  // passes them on, and `server_`, declared last, is destroyed first, while the other two are
  // still there.
  TempDir dir_;
  std::shared_ptr<services::RemoteProxy> target_ = std::make_shared<services::RemoteProxy>();
  std::unique_ptr<TestServer> server_;
};

TEST_F(RemoteProxyTest, WithoutTargetEveryRequestGets502InPlainText) {
  // No test code has called set_target() here, so the proxy has to answer by itself. The paths
  // include the bare "/remote" and one with a query, to show that the whole prefix is covered.
  for (const char* method : {"GET", "POST", "DELETE", "PATCH"}) {
    for (const char* path : {"/remote", "/remote/", "/remote/api/images?page=1"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      auto r = send(method, path, {}, "some body");
      EXPECT_EQ(r.status, 502u);
      EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
      EXPECT_EQ(r.body, "No remote server configured");
    }
  }
}

TEST_F(RemoteProxyTest, JoinsBaseAndPathAsTextAndKeepsTheQuery) {
  FakeHttpServer up([](const FakeRequest&) { return FakeResponse{200, "{}"}; });
  // The upstream target is the base followed by whatever comes after "/remote", with nothing
  // normalized. A base ending in "/" gives "//api/images", a lone "?" stays, and "%20" is not
  // decoded.
  struct Case {
    std::string base_suffix, target, upstream_target;
  } cases[] = {
      {"", "/remote/api/images?page=2&per_page=50", "/api/images?page=2&per_page=50"},
      {"/", "/remote/api/images", "//api/images"},
      {"", "/remote/api/images?", "/api/images?"},
      {"", "/remote/api/a%20b/c", "/api/a%20b/c"},
      {"/base", "/remote/x", "/base/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    set_target(up.base_url() + c.base_suffix);
    auto r = send("GET", c.target);
    EXPECT_EQ(r.status, 200u);
    // back() must not be called on an empty list, so the test stops here if nothing reached the
    // upstream.
    ASSERT_FALSE(up.requests().empty());
    EXPECT_EQ(up.requests().back().target, c.upstream_target);
  }
}

TEST_F(RemoteProxyTest, ForwardsTheCallersHeadersThenTheToken) {
  FakeHttpServer up([](const FakeRequest&) { return FakeResponse{200, "{}"}; });
  set_target(up.base_url(), std::nullopt, "tok");
  // The list mixes headers that must get through, including a repeated one and an empty one, with
  // headers that concern just the connection between the caller and the proxy.
  auto r = send("POST", "/remote/api/images/5/favorite",
                {{"Authorization", "Basic dTpw"},
                 {"X-Multi", "one"},
                 {"Content-Type", "application/json"},
                 {"X-Multi", "two"},
                 {"X-Empty", ""},
                 {"Keep-Alive", "timeout=5"},
                 {"TE", "trailers"},
                 {"Proxy-Authorization", "Basic eA=="},
                 {"Connection", "keep-alive"}},
                "{\"a\":1}");
  ASSERT_EQ(r.status, 200u);
  const auto requests = up.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& got = requests[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, "{\"a\":1}");
  // The configured token is added as a second Authorization line after the caller's own; it does
  // not replace it.
  EXPECT_EQ(lines_named(got, "Authorization"), (std::vector<std::string>{"Basic dTpw", "Bearer tok"}));
  EXPECT_EQ(lines_named(got, "X-Multi"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(lines_named(got, "X-Empty").size(), 1u);
  EXPECT_EQ(lines_named(got, "Content-Type"), std::vector<std::string>{"application/json"});
  // Host names the upstream and not the address the caller used for the proxy.
  EXPECT_EQ(lines_named(got, "Host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(up.port())});
  // The first four were sent above and must be dropped. User-Agent, Accept and Expect were not in
  // the request's list, so their absence shows that nothing on the way adds them.
  for (const char* dropped : {"Keep-Alive", "TE", "Proxy-Authorization", "Connection", "User-Agent", "Accept", "Expect"})
    EXPECT_TRUE(lines_named(got, dropped).empty()) << dropped;
  // The prefix header belongs to studio paths, and this request has another path.
  EXPECT_TRUE(lines_named(got, "x-bhz-studio-prefix").empty());
}

TEST_F(RemoteProxyTest, StudioPathsCarryThePrefixAndTheirSocketNeedsAnUpgrade) {
  FakeHttpServer up([](const FakeRequest&) { return FakeResponse{200, "<html>", "OK", "text/html"}; });
  set_target(up.base_url());
  // One character more than the longest id accepted; the 128-character case below still gets its
  // prefix.
  const std::string long_id(129, 'a');
  // The prefix is the caller's path up to and including the slash after the id, with "/remote"
  // kept. An id that is too long or holds a dot is still forwarded, but without the header. The
  // same goes for "s.1/ws": as its id does not qualify, it counts as a plain request and needs no
  // upgrade.
  struct Case {
    std::string path;
    std::optional<std::string> prefix;
  } cases[] = {
      {"/remote/api/create/studio/s1/index.html", "/remote/api/create/studio/s1/"},
      {"/remote/api/create/studio/" + std::string(128, 'b') + "/x", "/remote/api/create/studio/" + std::string(128, 'b') + "/"},
      {"/remote/api/create/studio/" + long_id + "/index.html", std::nullopt},
      {"/remote/api/create/studio/s.1/index.html", std::nullopt},
      {"/remote/api/create/studio/s.1/ws", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Besides the status, this makes sure the upstream has recorded a request before back() reads
    // it.
    ASSERT_EQ(send("GET", c.path).status, 200u);
    auto sent = lines_named(up.requests().back(), "x-bhz-studio-prefix");
    if (c.prefix)
      EXPECT_EQ(sent, std::vector<std::string>{*c.prefix});
    else
      EXPECT_TRUE(sent.empty());
  }
  // The count is taken before the socket paths are tried, so that the comparison after the loop
  // shows the proxy refused them without contacting the upstream.
  const auto before = up.requests().size();
  for (const char* path : {"/remote/api/create/studio/s1/ws", "/remote/api/create/studio/ws"}) {
    auto r = send("GET", path);
    EXPECT_EQ(r.status, 400u) << path;
    EXPECT_EQ(r.body, "Expected a WebSocket upgrade");
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(up.requests().size(), before);
}

TEST_F(RemoteProxyTest, PassesTheUpstreamAnswerBackAsItIs) {
  FakeHttpServer up([](const FakeRequest&) {
    // An error status is still an answer from the upstream. It must be passed on as it is, without
    // a try at the fallback and without a proxy log line.
    FakeResponse r{500, "upstream broke", "Internal Server Error", "text/plain"};
    r.extra_headers = "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\nKeep-Alive: timeout=5\r\nProxy-Agent: x\r\nX-Up: yes\r\n";
    return r;
  });
  FakeHttpServer fallback([](const FakeRequest&) { return FakeResponse{200, "fallback"}; });
  set_target(up.base_url(), fallback.base_url());
  // The capture has to exist before the request is sent, or the check at the end could not notice
  // a logged failure.
  core::log::Capture logs;
  auto r = send("GET", "/remote/api/broken");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "upstream broke");
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain");
  // Two Set-Cookie lines come back as one with the later value, whereas repeated request headers
  // were all forwarded in the test above.
  EXPECT_EQ(r.header_count("Set-Cookie"), 1u);
  EXPECT_EQ(r.header("Set-Cookie").value_or(""), "b=2");
  EXPECT_EQ(r.header("X-Up").value_or(""), "yes");
  // Keep-Alive and Proxy-Agent describe the connection to the upstream, so they stop at the proxy,
  // while X-Up passes.
  EXPECT_FALSE(r.header("Keep-Alive"));
  EXPECT_FALSE(r.header("Proxy-Agent"));
  // A known length keeps its Content-Length: the body is not re-chunked.
  EXPECT_EQ(r.header("Content-Length").value_or(""), "14");
  EXPECT_FALSE(r.header("Transfer-Encoding"));
  EXPECT_TRUE(fallback.requests().empty());
  EXPECT_FALSE(logs.contains("[Proxy]"));
}

TEST_F(RemoteProxyTest, ForwardsBodiesUpToTheLimitAndRefusesLongerOnes) {
  // The upstream answers with the number of bytes it received, which lets the test confirm that a
  // body at the limit arrives in full.
  FakeHttpServer up([](const FakeRequest& r) { return FakeResponse{200, std::to_string(r.body.size())}; });
  EXPECT_EQ(RemoteServerProxyOptions{}.body_limit, 104'857'600u);
  set_target(up.base_url());
  // Exactly 1048576 bytes, the limit itself, which must still be accepted. The extra 'y' below
  // makes it 1048577 and has to be refused.
  std::string body(kTestBodyLimit, 'x');
  auto ok = send("PUT", "/remote/api/upload", {{"Content-Type", "application/octet-stream"}}, body);
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, std::to_string(kTestBodyLimit));
  body.push_back('y');
  auto refused = send("PUT", "/remote/api/upload", {{"Content-Type", "application/octet-stream"}}, body);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, "Failed to read request body: length limit exceeded");
  EXPECT_EQ(refused.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  // The count is still one, from the first upload, so the refused body did not reach the upstream.
  EXPECT_EQ(up.requests().size(), 1u);
}

TEST_F(RemoteProxyTest, FallsBackWhenThePrimaryCannotBeReached) {
  FakeHttpServer fallback([](const FakeRequest&) { return FakeResponse{200, "from fallback"}; });
  // Nothing listens on this port, so the connection fails before any response exists. That is the
  // case in which the fallback may be used.
  const std::string primary = remote_server_proxy_closed_url();

  {
    core::log::Capture logs;
    set_target(primary, fallback.base_url(), "secret-token");
    auto r = send("GET", "/remote/api/images/1/file?token=abc123&x=1");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "from fallback");
    // The configured token goes to the fallback as well as to the primary.
    EXPECT_EQ(lines_named(fallback.requests().back(), "Authorization"), std::vector<std::string>{"Bearer secret-token"});
    // Both log lines show the whole URL, but the value of the `token` parameter is masked and the
    // other parameter stays readable.
    EXPECT_TRUE(logs.contains("[tessara_lib::server][WARN] [Proxy] Primary " + primary +
                              "/api/images/1/file?token=[REDACTED]&x=1 failed: "));
    EXPECT_TRUE(logs.contains("[tessara_lib::server][INFO] [Proxy] Recovered via fallback " + fallback.base_url() +
                              "/api/images/1/file?token=[REDACTED]&x=1"));
    // Neither the token from the caller's query nor the configured one may appear anywhere in the
    // captured log.
    EXPECT_FALSE(logs.contains("abc123"));
    EXPECT_FALSE(logs.contains("secret-token"));
  }
  {
    // Each block has its own capture, so the counts below do not include lines from the block
    // before.
    core::log::Capture logs;
    set_target(primary);
    auto r = send("GET", "/remote/api/images");
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_TRUE(r.body.starts_with("Proxy error: ")) << r.body;
    // The body has to be longer than the fixed opening, which means that some reason follows it.
    EXPECT_GT(r.body.size(), std::string("Proxy error: ").size());
    EXPECT_EQ(logs.count("[Proxy] Primary"), 1u);
  }
  {
    core::log::Capture logs;
    const std::string second = remote_server_proxy_closed_url();
    set_target(primary, second);
    auto r = send("GET", "/remote/api/images");
    EXPECT_EQ(r.status, 502u);
    // When both attempts fail, the body gives both reasons, separated by " / ". The log has a
    // warning for the primary and an error for the fallback.
    EXPECT_TRUE(r.body.starts_with("Proxy error (primary + fallback): ")) << r.body;
    EXPECT_NE(r.body.find(" / "), std::string::npos);
    EXPECT_EQ(logs.count("[WARN] [Proxy] Primary"), 1u);
    EXPECT_TRUE(logs.contains("[ERROR] [Proxy] Fallback " + second + "/api/images also failed: "));
  }
  {
    // A token that is no header value fails the send; nothing reaches the upstream.
    FakeHttpServer up([](const FakeRequest&) { return FakeResponse{200, "{}"}; });
    set_target(up.base_url(), std::nullopt, "bad\ntoken");
    auto r = send("GET", "/remote/api/images");
    EXPECT_EQ(r.status, 502u);
    EXPECT_TRUE(r.body.starts_with("Proxy error: ")) << r.body;
    EXPECT_TRUE(up.requests().empty());
  }
}

// The user's remote server may be reachable only through the proxy the environment names; the
// names NO_PROXY lists are reached directly. The fake proxy answers for a host nobody resolves.
TEST_F(RemoteProxyTest, GoesThroughTheEnvironmentsProxyExceptWhereNoProxySaysOtherwise) {
  FakeHttpServer proxy([](const FakeRequest&) { return FakeResponse{200, "via proxy"}; });
  FakeHttpServer up([](const FakeRequest&) { return FakeResponse{200, "direct"}; });
  tessara::testing::ScopedEnv env;
  // Clears all eight names first, in both spellings, so that proxy settings of the machine running
  // the test cannot change the route.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"})
    env.set(name, std::nullopt);
  env.set("http_proxy", proxy.base_url());

  // The top-level name "invalid" is reserved and does not resolve, so an answer of 200 can come
  // only through the proxy. This also shows that the name is not looked up locally first.
  set_target("http://remote-server.invalid:8790", std::nullopt, "tok");
  auto via = send("GET", "/remote/api/images?page=2");
  EXPECT_EQ(via.status, 200u) << via.body;
  EXPECT_EQ(via.body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // An HTTP proxy receives the absolute URL as the request target, and not just the path as an
  // ordinary server does.
  EXPECT_EQ(proxy.requests()[0].target, "http://remote-server.invalid:8790/api/images?page=2");
  EXPECT_EQ(lines_named(proxy.requests()[0], "Authorization"), std::vector<std::string>{"Bearer tok"});

  // http_proxy is still set, so the exception alone sends the next request directly. The server
  // was already running, which means the environment is not read just once at its start.
  env.set("no_proxy", "127.0.0.1");
  set_target(up.base_url());
  auto direct = send("GET", "/remote/api/images");
  EXPECT_EQ(direct.body, "direct");
  EXPECT_EQ(up.requests().size(), 1u);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// A body of one piece and then nothing more, ever (until the server stops).
class EndlessBody final : public ChunkSource {
 public:
  asio::awaitable<std::optional<std::string>> next() override {
    // The first call delivers 1024 bytes, so that the response gets going. Later calls wait on the
    // timer.
    if (!sent_) {
      sent_ = true;
      co_return std::string(1024, 'z');
    }
    // Waiting on the timer suspends the coroutine and leaves its thread free, which the test with
    // twenty open streams relies on. A blocking sleep here would hold a thread of the upstream.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return std::nullopt;
  }

 private:
  bool sent_ = false;
};

TEST_F(RemoteProxyTest, RelaysFilesWithRangesAndLengthsAndManySlowStreamsAtOnce) {
  TempDir up_dir;
  std::string bytes;
  // The letters repeat after 26 bytes, so a range that starts one byte off gives different
  // content.
  for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  tessara::testing::write_file(up_dir / "clip.bin", bytes);
  const auto file = up_dir / "clip.bin";
  TestServer upstream(testing::config_with(up_dir.path(), [file](Router& r) {
    r.get("/api/file", [file](Request& req) -> asio::awaitable<Response> { co_return co_await serve_file(req, file); });
    r.get("/api/slow", [](Request&) -> asio::awaitable<Response> {
      Response res(200);
      // No length is given here, so the stream is open-ended, unlike the PatternBody responses
      // further down, which announce one.
      res.body = StreamBody{std::make_shared<EndlessBody>()};
      co_return res;
    });
  }));
  set_target("http://127.0.0.1:" + std::to_string(upstream.port()));

  // Fetched without the proxy, as the reference for the Last-Modified value that the proxied
  // answer must carry.
  auto direct = testing::fetch(upstream.port(), "GET", "/api/file");
  auto whole = send("GET", "/remote/api/file");
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.header("Content-Length").value_or(""), std::to_string(bytes.size()));
  EXPECT_FALSE(whole.header("Transfer-Encoding"));
  EXPECT_EQ(whole.header("Last-Modified"), direct.header("Last-Modified"));

  // Both ends of a range are included, so 1000-1999 is 1000 bytes and equals substr(1000, 1000).
  auto part = send("GET", "/remote/api/file", {{"Range", "bytes=1000-1999"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, bytes.substr(1000, 1000));
  EXPECT_EQ(part.header("Content-Length").value_or(""), "1000");
  EXPECT_EQ(part.header("Content-Range").value_or(""), "bytes 1000-1999/300000");

  // One client is kept for two requests on the same connection. If body bytes followed the HEAD
  // answer, the GET after it would take them for its own response.
  HttpClient head_client(server_->port());
  auto head = head_client.request("HEAD", "/remote/api/file");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("Content-Length").value_or(""), std::to_string(bytes.size()));
  EXPECT_TRUE(head.body.empty());
  // The connection stays usable after a HEAD that announced a length.
  EXPECT_EQ(head_client.get("/remote/api/file", {{"Range", "bytes=0-9"}}).body, bytes.substr(0, 10));

  // Twenty downloads that never end hold no thread: other requests are still answered.
  std::vector<std::unique_ptr<HttpClient>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<HttpClient>(server_->port()));
    // send_raw just writes the request and does not wait for the response, so the loop can open
    // all twenty streams.
    slow.back()->send_raw("GET /remote/api/slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  // Runs on a thread of its own so that the wait below can have a limit: a proxy without free
  // threads shows up as a failed check after 60 seconds.
  auto answered = std::async(std::launch::async, [&] { return send("GET", "/remote/api/file", {{"Range", "bytes=5-6"}}); });
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(answered.get().body, bytes.substr(5, 2));
  // Shuts the twenty connections down in both directions, so that the endless streams lose their
  // readers before the servers are torn down.
  for (auto& c : slow) ::shutdown(c->socket().native_handle(), SHUT_RDWR);
}

// A body of known length made on demand, in a pattern a reader can check; it counts what it made
// and notes when it is dropped. `stop_at` ends it early, short of the length it announced.
class PatternBody final : public ChunkSource {
 public:
  // Shared between the body and the test, because the test still reads it after the body is gone.
  // The members are atomic since the server's threads write them while the test polls.
  struct Tally {
    std::atomic<std::uint64_t> made{0};
    std::atomic<bool> dropped{false};
  };
  PatternBody(std::uint64_t stop_at, std::shared_ptr<Tally> tally) : stop_at_(stop_at), tally_(std::move(tally)) {}
  // Tells the test that the upstream server has let go of the body, whether or not it was read to
  // the end.
  ~PatternBody() override { tally_->dropped = true; }
  asio::awaitable<std::optional<std::string>> next() override {
    // Ends the body at `stop_at_`; until then each piece is 64 KiB or whatever is left, if that is
    // less. A limit of 32 MiB, for example, gives 512 pieces.
    if (at_ == stop_at_) co_return std::nullopt;
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(stop_at_ - at_, 64 * 1024)), '\0');
    for (char& c : piece) c = pattern_byte(at_++);
    tally_->made += piece.size();
    co_return piece;
  }
  // 251 does not divide the piece size, so the pattern is shifted from piece to piece: byte 65536
  // has the value 25, not 0. A lost or swapped piece therefore shows up in the comparison.
  static char pattern_byte(std::uint64_t at) { return static_cast<char>(at % 251); }

 private:
  std::uint64_t at_ = 0;
  std::uint64_t stop_at_;
  std::shared_ptr<Tally> tally_;
};

TEST_F(RemoteProxyTest, LongBodiesKeepPaceWithTheirReaderEndWhenCutAndStopWhenTheReaderLeaves) {
  // kLong is 64 MiB, small enough to read and check in full. kHuge is 1 TiB, so that transfer
  // cannot finish during the test.
  constexpr std::uint64_t kLong = 64ull << 20;
  constexpr std::uint64_t kHuge = 1ull << 40;
  auto paced = std::make_shared<PatternBody::Tally>();
  auto cut = std::make_shared<PatternBody::Tally>();
  auto left = std::make_shared<PatternBody::Tally>();
  TempDir up_dir;
  auto body_route = [](Router& r, const char* path, std::uint64_t announced, std::uint64_t made,
                       std::shared_ptr<PatternBody::Tally> tally) {
    // Captures by value, because the handler runs long after body_route has returned and needs its
    // own share of the tally.
    r.get(path, [=](Request&) -> asio::awaitable<Response> {
      Response res(200);
      res.body = StreamBody{std::make_shared<PatternBody>(made, tally), announced};
      co_return res;
    });
  };
  TestServer upstream(testing::config_with(up_dir.path(), [&](Router& r) {
    body_route(r, "/api/long", kLong, kLong, paced);
    // Announces 64 MiB but makes just 32, which plays an upstream that breaks off in the middle.
    body_route(r, "/api/cut", kLong, kLong / 2, cut);
    body_route(r, "/api/huge", kHuge, kHuge, left);
  }));
  set_target("http://127.0.0.1:" + std::to_string(upstream.port()));

  // Reads the head and then the body until the server closes or `limit` bytes have come.
  auto read_body = [](HttpClient& c, std::uint64_t limit, std::string& head) {
    std::string got;
    char buf[1 << 16];
    boost::system::error_code ec;
    // `head` must come in empty. Once it is found, the bound grows by its length and the 4 bytes
    // of the blank line, so `limit` counts body bytes alone. The loop must stop at that bound,
    // because a connection kept open would make another read wait. If more data is on its way, the
    // result can be longer than `limit` by part of a buffer.
    while (!ec && got.size() < limit + head.size() + 4) {
      const std::size_t n = c.socket().read_some(asio::buffer(buf), ec);
      got.append(buf, n);
      if (head.empty())
        if (auto end = got.find("\r\n\r\n"); end != std::string::npos) head = got.substr(0, end);
    }
    return head.empty() ? std::string() : got.substr(head.size() + 4);
  };

  {
    // A reader that waits holds the upstream back: what is made stays well short of the body.
    HttpClient c(server_->port());
    // A small receive buffer keeps the client's kernel from taking in much of the body while the
    // test is not reading.
    c.socket().set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    c.send_raw("GET /remote/api/long HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Gives the upstream time to run ahead as far as the buffers in between let it.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // The bound is 48 of the 64 MiB. A proxy that read the upstream without regard to its client
    // could pass it during the pause.
    EXPECT_LT(paced->made.load(), kLong * 3 / 4);
    std::string head;
    const std::string body = read_body(c, kLong, head);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(kLong)), std::string::npos) << head;
    // Has to stop the test on a mismatch, because the loop below indexes the body up to kLong.
    ASSERT_EQ(body.size(), kLong);
    // Counts the wrong bytes and checks the sum once, instead of running one check for each of the
    // 67 million bytes.
    std::uint64_t wrong = 0;
    for (std::uint64_t i = 0; i < kLong; ++i) wrong += body[i] != PatternBody::pattern_byte(i);
    EXPECT_EQ(wrong, 0u);
    // The connection carries the next request.
    EXPECT_EQ(c.get("/remote/api/missing").status, 404u);
  }
  {
    // An upstream body that ends short of its length ends the client's connection short too.
    HttpClient c(server_->port());
    c.send_raw("GET /remote/api/cut HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string head;
    // Here the loop ends through the error code when the proxy closes the connection, not by
    // reaching the limit.
    const std::string body = read_body(c, kLong, head);
    // The full length was promised before the upstream broke off, so the status can no longer
    // change. Closing early is what tells the client that the body is incomplete.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(kLong)), std::string::npos) << head;
    EXPECT_EQ(body.size(), kLong / 2);
  }
  {
    // A reader that leaves ends the upstream transfer.
    HttpClient c(server_->port());
    c.send_raw("GET /remote/api/huge HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string head;
    // Reading the first MiB makes sure the transfer is under way in both servers before the client
    // leaves.
    EXPECT_EQ(read_body(c, 1 << 20, head).size() >= (1u << 20), true);
    c.socket().close();
    // The drop happens on the servers' side some time after the close, so the test polls for it.
    // The 180 seconds are an upper bound; the loop ends as soon as the flag is set.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (!left->dropped && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(left->dropped.load());
    // Fewer bytes than the full length were made, so the body was dropped because the reader left
    // and not because it was finished.
    EXPECT_LT(left->made.load(), kHuge);
  }
}

}  // namespace
}  // namespace tessara::server
