// The cross-origin policy: the origin test and the layer's answers on the real server.
#include <gtest/gtest.h>

#include "server/cors.h"
#include "server_fixture.h"
#include "support/test_env.h"

namespace tessara::server {
namespace {

using testing::config_with;
using testing::fetch;
using tessara::testing::TempDir;

TEST(OriginTest, AllowedAndRefusedOrigins) {
  // What follows the colon need not be a port number: an empty rest, "abc/x" and a tab before the
  // 1 are all accepted.
  const char* allowed[] = {
      "http://localhost:5210", "http://localhost", "http://127.0.0.1", "http://127.0.0.1:8790",
      "bhapp://localhost",     "http://bhapp.localhost", "https://bhapp.localhost",
      "http://localhost:",     "http://localhost:abc/x", "http://localhost:\t1",
  };
  for (const char* o : allowed) EXPECT_TRUE(is_allowed_origin(o)) << o;

  // Near misses of the accepted forms: a trailing slash with no port, https on plain localhost,
  // one letter short, a longer host that merely starts with localhost. The last two show that a
  // control byte or non-ASCII bytes after the port cause refusal, unlike the tab above.
  const char* refused[] = {
      "",
      "null",
      "http://localhost/",
      "http://127.0.0.1/",
      "https://localhost",
      "https://localhost:5210",
      "http://LOCALHOST",
      "HTTP://localhost:5210",
      "http://192.168.1.5:8790",
      "http://localhost.evil.com",
      "bhapp://localhost/",
      "bhapp://localhosT",
      "http://localhos",
      "http://localhost:5210\x01",
      "http://localhost:5210\xC3\xA9",
  };
  for (const char* o : refused) EXPECT_FALSE(is_allowed_origin(o)) << o;
}

class CorsLayer : public ::testing::Test {
 protected:
  CorsLayer()
      : server(config_with(dir.path(), [](Router& r) {
          // The handler sets two headers that the layer also writes, so a test can tell appending
          // from replacing.
          r.get("/api/vary", [](Request&) -> asio::awaitable<Response> {
            Response res = text_response(200, "v");
            res.headers.set("Vary", "accept-encoding");
            res.headers.set("Access-Control-Expose-Headers", "x-own");
            co_return res;
          });
        })) {}
  // Must stay declared before the server: members are built in this order, and the server's
  // configuration needs the path. Destruction runs in reverse, so the server is gone before the
  // directory object.
  TempDir dir;
  testing::TestServer server;
};

TEST_F(CorsLayer, PreflightIsAnsweredByTheLayerForAnyOrigin) {
  for (const char* origin : {"http://localhost:5210", "http://evil.example", ""}) {
    std::vector<std::pair<std::string, std::string>> h = {{"Access-Control-Request-Method", "POST"}};
    // The empty entry stands for a request with no Origin header at all, not for one with an empty
    // value.
    if (*origin) h.emplace_back("Origin", origin);
    // No route answers OPTIONS, and none exists under /api/images here: the layer answers.
    auto res = fetch(server.port(), "OPTIONS", "/api/images", h);
    // A refused origin gets the same 200 and method list; only the absent
    // Access-Control-Allow-Origin tells the browser no.
    EXPECT_EQ(res.status, 200u) << origin;
    EXPECT_TRUE(res.body.empty());
    EXPECT_EQ(res.header("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
    EXPECT_EQ(res.header("Access-Control-Allow-Headers"),
              "authorization,content-type,range,accept,x-tessara-pairing-secret");
    EXPECT_EQ(res.header("Vary"), "origin, access-control-request-method, access-control-request-headers");
    EXPECT_FALSE(res.header("Access-Control-Allow-Credentials"));
    EXPECT_FALSE(res.header("Access-Control-Max-Age"));
    EXPECT_FALSE(res.header("Access-Control-Expose-Headers"));
    EXPECT_FALSE(res.header("Cache-Control"));  // the inner layers did not run
    // Converted to std::string because comparing two char pointers would compare addresses, not
    // text.
    if (std::string(origin) == "http://localhost:5210") {
      EXPECT_EQ(res.header("Access-Control-Allow-Origin"), origin);
    } else {
      EXPECT_FALSE(res.header("Access-Control-Allow-Origin")) << origin;
    }
  }
}

TEST_F(CorsLayer, AllowedOriginsAreEchoedAndOthersStillServed) {
  for (const char* origin : {"http://localhost:5210", "bhapp://localhost", "http://bhapp.localhost",
                             "https://bhapp.localhost"}) {
    auto res = fetch(server.port(), "GET", "/health", {{"Origin", origin}});
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), origin);
  }
  // The policy withholds a header and does not block: the handler's full body still comes back,
  // and it is the browser that keeps it from the calling page.
  for (const char* origin : {"null", "https://localhost", "http://localhost/"}) {
    auto res = fetch(server.port(), "GET", "/health", {{"Origin", origin}});
    EXPECT_EQ(res.status, 200u) << origin;
    EXPECT_EQ(res.body, R"({"status":"healthy"})");
    EXPECT_FALSE(res.header("Access-Control-Allow-Origin")) << origin;
  }
}

TEST_F(CorsLayer, VaryIsAppendedAndOtherHeadersReplaced) {
  auto res = fetch(server.port(), "GET", "/api/vary", {{"Origin", "http://127.0.0.1:3000"}});
  // The count of 2 proves the append, since the lookup on the next line yields just the handler's
  // own value.
  EXPECT_EQ(res.header_count("Vary"), 2u);
  EXPECT_EQ(res.header("Vary"), "accept-encoding");
  EXPECT_EQ(res.header("Access-Control-Expose-Headers"), "content-range,content-length,accept-ranges");
  // With the count at 1, the handler's "x-own" is gone and not merely hidden behind the layer's
  // value.
  EXPECT_EQ(res.header_count("Access-Control-Expose-Headers"), 1u);
}

}  // namespace
}  // namespace tessara::server
