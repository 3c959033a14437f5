// The remote-server commands against loopback fakes: a plain HTTP server that records requests and
// an HTTPS server whose certificate no trusted authority signed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/log.h"
#include "core/run_coroutine.h"
#include "services/desktop/remote_server_commands.h"
#include "services/net/remote_proxy.h"
#include "support/fake_http_server.h"
#include "support/https_server.h"

namespace tessara::services {
namespace {

using tessara::testing::FakeHttpServer;
using tessara::testing::FakeRequest;
using tessara::testing::FakeResponse;
using tessara::testing::run_coroutine;
using Opt = std::optional<std::string>;

// Returns the header's value, or nothing if it was not sent. The search text is 17 characters long
// ("\r\n" and the 15 of "Authorization: "), so the value starts 17 past the match and runs to the
// next line break. The match is case-sensitive.
std::optional<std::string> authorization_of(const FakeRequest& r) {
  const auto at = r.headers.find("\r\nAuthorization: ");
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + 17;
  return r.headers.substr(start, r.headers.find("\r\n", start) - start);
}

// Port 0 lets the system choose a free port. The acceptor closes when the function returns, so a
// connection to that port should be refused.
std::string closed_url() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return "http://127.0.0.1:" + std::to_string(a.local_endpoint().port());
}

// Runs the coroutine to its end and returns the reply. The JSON keeps its member order, so tests
// can compare whole dumps.
core::OrderedJson probe(const std::string& url, Opt user = {}, Opt password = {}, Opt token = {}) {
  return run_coroutine(test_remote_server(url, user, password, token));
}

TEST(TestRemoteServer, ProbesTheApiRootWithTheStrongestCredential) {
  FakeHttpServer server([](const FakeRequest&) { return FakeResponse{200, "{}"}; });
  // A token wins over user and password. "dTpw" is the base64 of "u:p". Half a pair sends no
  // header at all.
  struct Case {
    Opt user, password, token;
    Opt sent;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"u", "p", "tok", "Bearer tok"},
      {"u", "p", std::nullopt, "Basic dTpw"},
      {"u", std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "p", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The trailing slashes must be trimmed, or the target below would not be exactly "/api".
    auto reply = probe(server.base_url() + "///", c.user, c.password, c.token);
    EXPECT_EQ(reply.dump(), R"({"success":true,"networkFailure":false})");
    EXPECT_EQ(server.requests().back().target, "/api");
    EXPECT_EQ(authorization_of(server.requests().back()), c.sent);
  }
}

TEST(TestRemoteServer, ClassifiesAnswersAndFailures) {
  int status = 401;
  // The handler reads status by reference, so each case sets it before probing. The body is not
  // JSON, which shows that a probe is judged by its status alone.
  FakeHttpServer server([&](const FakeRequest&) { return FakeResponse{status, "<html>"}; });
  // 599 has no standard reason phrase, so the reply carries a placeholder text. 204 shows that
  // success is not limited to 200.
  struct Case {
    int status;
    const char* reply;
  } cases[] = {
      {401, R"({"success":false,"error":"Authentication required","networkFailure":false})"},
      {404, R"({"success":false,"error":"Server returned 404 Not Found","networkFailure":false})"},
      {503, R"({"success":false,"error":"Server returned 503 Service Unavailable","networkFailure":false})"},
      {599, R"({"success":false,"error":"Server returned 599 <unknown status code>","networkFailure":false})"},
      {204, R"({"success":true,"networkFailure":false})"},
  };
  for (const auto& c : cases) {
    status = c.status;
    EXPECT_EQ(probe(server.base_url()).dump(), c.reply);
  }
  // Three ways to get no answer: a closed port, a URL without a scheme, and a token with a line
  // break, which cannot go into a header. The last uses the live server, which would still answer
  // 204, so only the token can make it fail.
  for (const std::string& url : {closed_url(), std::string("127.0.0.1:1"), server.base_url()}) {
    SCOPED_TRACE(url);
    auto reply = probe(url, std::nullopt, std::nullopt, url == server.base_url() ? Opt("bad\ntoken") : Opt());
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["networkFailure"], true);
    EXPECT_FALSE(reply["error"].get<std::string>().empty());
  }
}

TEST(TestRemoteServer, ChecksTheCertificateOnlyWhenACredentialGoesWithIt) {
  tessara::testing::HttpsServer https([](const std::string&) {
    tessara::testing::HttpsReply r;
    r.body = "{}";
    return r;
  });
  const std::string base = "https://127.0.0.1:" + std::to_string(https.port());
  // No credential is sent, so the unsigned certificate does not matter.
  EXPECT_EQ(probe(base)["success"], true);
  // A user name alone is enough to turn the certificate check on, although without a password it
  // produces no Authorization header.
  auto checked = probe(base, "user");
  EXPECT_EQ(checked["success"], false);
  EXPECT_EQ(checked["networkFailure"], true);
  // The one hit is the first probe. The second stopped during the TLS handshake, before any
  // request was sent.
  EXPECT_EQ(https.hits("/api"), 1u);
}

core::OrderedJson handshake(const std::string& url) { return run_coroutine(verify_remote_handshake(url, "n-1")); }

TEST(VerifyRemoteHandshake, TurnsEveryAnswerIntoAReply) {
  FakeResponse answer;
  FakeHttpServer server([&](const FakeRequest&) { return answer; });
  // Only string values are copied, so a token of 5 is dropped. Without a success member, having a
  // token decides it; an explicit false stands even beside a token. On an error status the text
  // comes from detail, then error, then the status line, but a detail that is not a string goes
  // straight to the status line. A token in an error answer is not passed on.
  struct Case {
    int status;
    std::string body;
    const char* reply;
  } cases[] = {
      {200, R"({"success":true,"token":"t","serverId":"id","serverName":"Den"})",
       R"({"success":true,"token":"t","serverId":"id","serverName":"Den"})"},
      {200, R"({"token":"t"})", R"({"success":true,"token":"t"})"},
      {200, R"({"token":"t","success":false})", R"({"success":false,"token":"t"})"},
      {200, R"({"token":5,"serverId":7,"serverName":"x"})", R"({"success":false,"serverName":"x"})"},
      {200, "{}", R"({"success":false})"},
      {200, "[1]", R"({"success":false})"},
      {400, R"({"detail":"Handshake nonce has expired"})", R"({"success":false,"error":"Handshake nonce has expired"})"},
      {400, R"({"detail":5,"error":"e"})", R"({"success":false,"error":"HTTP 400 Bad Request"})"},
      {400, R"({"error":"e","token":"t"})", R"({"success":false,"error":"e"})"},
      {502, R"("text")", R"({"success":false,"error":"HTTP 502 Bad Gateway"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    answer = FakeResponse{c.status, c.body};
    EXPECT_EQ(handshake(server.base_url() + "/").dump(), c.reply);
    const auto sent = server.requests().back();
    EXPECT_EQ(sent.method, "POST");
    // The base URL ended in a slash and is not trimmed here, unlike in the probe, so the slash
    // doubles.
    EXPECT_EQ(sent.target, "//api/network/verify-handshake");
    EXPECT_EQ(sent.body, R"({"nonce":"n-1"})");
    EXPECT_NE(sent.headers.find("Content-Type: application/json"), std::string::npos);
    EXPECT_FALSE(authorization_of(sent));
  }
  // A body that is not JSON is reported as a decoding error, which takes the place of the HTTP 500
  // text.
  answer = FakeResponse{500, "<html>oops</html>", "Internal Server Error", "text/html"};
  auto html = handshake(server.base_url());
  EXPECT_EQ(html["success"], false);
  EXPECT_TRUE(html["error"].get<std::string>().starts_with("error decoding response body: ")) << html.dump();
  EXPECT_FALSE(html.contains("token"));
}

TEST(VerifyRemoteHandshake, RefusesACertificateNoTrustedAuthoritySigned) {
  // The server would hand out a token, so a reply without one shows that its answer was never
  // read.
  tessara::testing::HttpsServer https([](const std::string&) {
    tessara::testing::HttpsReply r;
    r.body = R"({"success":true,"token":"t"})";
    return r;
  });
  auto reply = handshake("https://127.0.0.1:" + std::to_string(https.port()));
  EXPECT_EQ(reply["success"], false);
  EXPECT_FALSE(reply.contains("token"));
  // No hit means that the nonce was not sent either.
  EXPECT_EQ(https.hits("/api/network/verify-handshake"), 0u);
  // A refused connection also comes back as a reply and not as an exception.
  EXPECT_EQ(handshake(closed_url())["success"], false);
}

// Goes through the two uses of set_remote_proxy. Without an expected URL the call replaces or
// clears the whole target; with one it changes only the fallback, and only if the stored URL and
// token both match. The steps build on each other, so their order matters.
TEST(SetRemoteProxy, ReplacesClearsAndConditionallyMovesTheFallback) {
  core::log::set_stdout(false);
  core::log::Capture logs;
  RemoteProxy proxy;
  auto set = [&](Opt url, Opt fallback, Opt token, Opt expected) {
    // The wrapper gives run_coroutine an int to return, since set_remote_proxy yields nothing. The
    // closure is a temporary, but it lives until run_coroutine returns, so its captures stay valid
    // throughout the coroutine.
    run_coroutine([&]() -> boost::asio::awaitable<int> {
      co_await set_remote_proxy(proxy, url, fallback, token, expected);
      co_return 0;
    }());
  };
  set("http://a:1", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(proxy.target());
  // Keeps the target as it is now, to compare after the next change.
  const auto copied = proxy.target();
  EXPECT_EQ(proxy.target()->url, "http://a:1");
  EXPECT_FALSE(proxy.target()->fallback_url);
  EXPECT_FALSE(proxy.target()->token);

  set("http://ignored", "http://b:1", std::nullopt, "http://a:1");
  // The new URL was ignored because an expected one was given.
  EXPECT_EQ(proxy.target()->url, "http://a:1");
  EXPECT_EQ(proxy.target()->fallback_url, Opt("http://b:1"));
  // A request that copied the target before keeps what it copied.
  EXPECT_FALSE(copied->fallback_url);

  // The comparison is exact: different case, an added slash or another token leaves the fallback
  // alone.
  for (const auto& [expected, token] : std::vector<std::pair<std::string, Opt>>{
           {"HTTP://A:1", std::nullopt}, {"http://a:1/", std::nullopt}, {"http://a:1", "other"}}) {
    set(std::nullopt, "http://c:1", token, expected);
    EXPECT_EQ(proxy.target()->fallback_url, Opt("http://b:1")) << expected;
  }
  set("http://a:1", std::nullopt, "tok", std::nullopt);
  set(std::nullopt, "http://c:1", "tok", "http://a:1");
  EXPECT_EQ(proxy.target()->fallback_url, Opt("http://c:1"));
  set(std::nullopt, std::nullopt, "tok", "http://a:1");
  // A matching call without a fallback removes the stored one.
  EXPECT_FALSE(proxy.target()->fallback_url);

  set(std::nullopt, "http://d:1", "tok", std::nullopt);
  // With neither URL nor expected URL the target is cleared, and the fallback passed along does
  // not keep it alive.
  EXPECT_FALSE(proxy.target());
  EXPECT_TRUE(logs.contains(
      R"([tessara_lib::commands][INFO] [Proxy] Setting remote proxy to: Some("http://a:1") (fallback: None))"));
  EXPECT_TRUE(logs.contains(R"([Proxy] Setting remote proxy to: None (fallback: Some("http://d:1")))"));
  // The token was part of several calls above, and none of the captured lines may contain it.
  EXPECT_FALSE(logs.contains("tok"));
}

}  // namespace
}  // namespace tessara::services
