// The real listener on a loopback port: service routes, methods, body limit, fallback, keep-alive,
// bind address, port in use, peer address, upgrades and streamed request bodies.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "core/app_error.h"
#include "core/log.h"
#include "server/http_date.h"
#include "server/request_readers.h"
#include "server/upgrade.h"
#include "server_fixture.h"
#include "support/test_env.h"

namespace tessara::server {
namespace {

using testing::ClientResponse;
using testing::HttpClient;
using testing::TestServer;
using testing::config_with;
using testing::fetch;
using tessara::testing::TempDir;
using tessara::testing::write_file;

// Runs the HTTP server in-process and checks it from the client side of a socket. A typical test
// makes a temporary directory, builds a configuration with extra routes, starts TestServer and
// compares the answers; HttpClient is kept where the connection itself is under test. Handlers run
// on the server's threads, so what they share with a test goes through atomics or futures.
// Anything a handler captures by reference is declared before the server, which is destroyed
// first. ListenerPathBody is the one-member JSON body that the posting routes parse with
// read_json.
struct ListenerPathBody {
  std::string path;
  static constexpr auto schema() { return record("PathBody", field("path", &ListenerPathBody::path)); }
};

TEST(ServiceRoutes, BodiesAndLayerHeadersAreExact) {
  TempDir dir;
  TestServer server(config_with(dir.path()));

  auto api = fetch(server.port(), "GET", "/api");
  EXPECT_EQ(api.status, 200u);
  EXPECT_EQ(api.body, R"({"name":"BrindleHub","status":"running","version":"2.1.0"})");
  EXPECT_EQ(api.header("Content-Type"), "application/json");

  auto health = fetch(server.port(), "GET", "/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, R"({"status":"healthy"})");
  EXPECT_EQ(health.header("Content-Type"), "application/json");
  // The length of the body {"status":"healthy"}.
  EXPECT_EQ(health.header("Content-Length"), "20");
  EXPECT_EQ(health.header("Cache-Control"), "no-store");
  EXPECT_EQ(health.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(health.header("Vary"), "origin, access-control-request-method, access-control-request-headers");
  EXPECT_EQ(health.header("Access-Control-Expose-Headers"), "content-range,content-length,accept-ranges");
  // The request carried no Origin, so no origin is allowed by name, yet Vary and the exposed
  // headers are sent all the same.
  EXPECT_FALSE(health.header("Access-Control-Allow-Origin"));
}

TEST(ServiceRoutes, HeadHasTheHeadersOfGetAndNoBody) {
  TempDir dir;
  TestServer server(config_with(dir.path()));
  // Both requests share one connection, so a body wrongly sent after HEAD would be taken for the
  // start of the next answer.
  HttpClient c(server.port());
  auto get = c.request("GET", "/health");
  auto head = c.request("HEAD", "/health");
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.body.empty());
  // Date may tick over between the two requests, so it is removed before the lists are compared.
  auto without_date = [](std::vector<std::pair<std::string, std::string>> h) {
    std::erase_if(h, [](const auto& f) { return iequals(f.first, "Date"); });
    return h;
  };
  // Compares order and repeated fields too, including the Content-Length of 20 that HEAD announces
  // without sending a body.
  EXPECT_EQ(without_date(head.headers), without_date(get.headers));
  // The connection is still in step after the body-less answer.
  EXPECT_EQ(c.request("GET", "/api").status, 200u);
}

TEST(Methods, KnownPathWithOtherMethodIs405WithAllow) {
  TempDir dir;
  TestServer server(config_with(dir.path()));
  auto res = fetch(server.port(), "PUT", "/api");
  EXPECT_EQ(res.status, 405u);
  // The path has a GET route, and HEAD is offered along with it.
  EXPECT_EQ(res.header("Allow"), "GET,HEAD");
  EXPECT_TRUE(res.body.empty());
  // The layers wrap the 405 as well.
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
}

TEST(BodyLimit, OverTwoMebibytesIs413AndTheHandlerDoesNotRun) {
  TempDir dir;
  // Held by shared_ptr so the route owns a share of the counter, and atomic because the handler
  // runs on a server thread.
  auto runs = std::make_shared<std::atomic<int>>(0);
  TestServer server(config_with(dir.path(), [runs](Router& r) {
    r.post("/api/json", [runs](Request& req) -> asio::awaitable<Response> {
      // Parsing comes before the count, so the counter moves only for a body that arrived whole
      // and is valid JSON.
      auto body = read_json<ListenerPathBody>(req);
      ++*runs;
      co_return text_response(200, std::to_string(req.body.size()));
    });
  }));
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};

  // The JSON around the filler takes 11 bytes, 9 before it and 2 after, so this body is exactly as
  // long as the limit allows.
  auto fits = std::string(R"({"path":")") + std::string(kBodyLimit - 11, 'a') + R"("})";
  ASSERT_EQ(fits.size(), kBodyLimit);
  auto ok = fetch(server.port(), "POST", "/api/json", json, fits);
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, std::to_string(kBodyLimit));
  EXPECT_EQ(runs->load(), 1);

  // One filler byte more gives 2097153, the smallest size that must be refused.
  auto over = std::string(R"({"path":")") + std::string(kBodyLimit - 10, 'a') + R"("})";
  ASSERT_EQ(over.size(), 2'097'153u);
  auto big = fetch(server.port(), "POST", "/api/json", json, over);
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
  // Still 1 from the body that fitted: the oversized one never got as far as the count.
  EXPECT_EQ(runs->load(), 1);

  // Chunked, so the size is only known while reading.
  HttpClient c(server.port());
  std::string raw = "POST /api/json HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n";
  // 2097153 bytes make 32 pieces of 65536 and a last piece of one byte, so the limit is crossed
  // only by the final data chunk.
  for (std::size_t off = 0; off < over.size(); off += 65536) {
    auto piece = over.substr(off, 65536);
    char len[32];
    // Chunk sizes are written in hexadecimal: a full piece is announced as 10000.
    std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
    raw.append(len).append(piece).append("\r\n");
  }
  // The zero-sized chunk ends the body, so the request is well formed and only its size can be the
  // reason for refusal.
  raw += "0\r\n\r\n";
  c.send_raw(raw);
  EXPECT_EQ(c.read_response().status, 413u);
  EXPECT_EQ(runs->load(), 1);
}

TEST(BodyLimit, StreamRoutesReadBodiesOfAnySize) {
  TempDir dir;
  TestServer server(config_with(dir.path(), [](Router& r) {
    r.post(
        "/api/upload",
        [](Request& req) -> asio::awaitable<Response> {
          // Adds up the pieces until next() yields an empty optional, which marks the end of the
          // body. Only the total is kept, so the handler itself never holds the whole body.
          std::size_t total = 0;
          while (auto piece = co_await req.body_stream->next()) total += piece->size();
          co_return text_response(200, std::to_string(total));
        },
        RouteOptions{BodyMode::Stream});
  }));
  HttpClient c(server.port());
  // 3145735 bytes, well over the limit for buffered routes. The odd 7 keeps the total off any
  // round piece size.
  auto res = c.request("POST", "/api/upload", {}, std::string(3 * 1024 * 1024 + 7, 'x'));
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, std::to_string(3 * 1024 * 1024 + 7));
  EXPECT_EQ(c.request("GET", "/health").status, 200u);  // still in step
}

TEST(BodyLimit, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  TempDir dir;
  // One buffered and one streaming route, because the body is read at different moments: before
  // the handler runs for the first, and while it runs for the second.
  TestServer server(config_with(dir.path(), [](Router& r) {
    r.post("/api/json", [](Request& req) -> asio::awaitable<Response> {
      co_return text_response(200, read_json<ListenerPathBody>(req).path);
    });
    r.post(
        "/api/upload",
        [](Request& req) -> asio::awaitable<Response> {
          std::size_t total = 0;
          while (auto piece = co_await req.body_stream->next()) total += piece->size();
          co_return text_response(200, std::to_string(total));
        },
        RouteOptions{BodyMode::Stream});
  }));
  const std::string body = R"({"path":"/m"})";
  for (const char* path : {"/api/json", "/api/upload"}) {
    HttpClient c(server.port());
    // Only the head goes out here. A server that waited for the body before answering would never
    // get it, since the client sends it only after reading the 100.
    c.send_raw(std::string("POST ") + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
               "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_EQ(c.read_response().status, 100u) << path;
    c.send_raw(body);
    auto res = c.read_response();
    EXPECT_EQ(res.status, 200u) << path;
    // The buffered route returns the parsed path, the streaming one the number of bytes, 13 for
    // this body.
    EXPECT_EQ(res.body, std::string(path) == "/api/json" ? "/m" : std::to_string(body.size())) << path;
  }
}

TEST(Fallback, WithoutFrontEndEveryUnmatchedPathIsAnEmpty404WithTheLayers) {
  TempDir dir;
  TestServer server(config_with(dir.path()));
  // POST gets the same 404 as GET. With a front end configured, an unmatched POST is a 405
  // instead.
  for (const char* method : {"GET", "POST"}) {
    auto res = fetch(server.port(), method, "/api/images/", {{"Origin", "http://localhost:5210"}});
    EXPECT_EQ(res.status, 404u) << method;
    EXPECT_TRUE(res.body.empty());
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
    // The origin is echoed on a 404 as well, so a page from that origin can read the status.
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "http://localhost:5210");
  }
}

// Lays out a small built front end under the temporary directory: a page, one asset and an icon.
// Tests call config() themselves, after SetUp, so they can change the files before the server is
// built.
class FrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fe = dir.path() / "dist";
    std::filesystem::create_directories(fe / "assets");
    write_file(fe / "index.html", "<html>page</html>");
    write_file(fe / "assets" / "app.js", "console.log(1)");
    write_file(fe / "icon.png", "PNG");
  }
  RouterConfig config() {
    auto cfg = config_with(dir.path());
    cfg.frontend_dir = fe;
    return cfg;
  }
  TempDir dir;
  std::filesystem::path fe;
};

TEST_F(FrontEnd, UnmatchedGetServesThePageOtherMethodsAre405) {
  TestServer server(config());
  // Unknown paths under /api get the page too, with status 200, so a client cannot tell a missing
  // API route from the status alone.
  for (const char* path : {"/", "/library/some/view", "/api/images/", "/api/nothing"}) {
    auto res = fetch(server.port(), "GET", path);
    EXPECT_EQ(res.status, 200u) << path;
    EXPECT_EQ(res.body, "<html>page</html>") << path;
    EXPECT_EQ(res.header("Content-Type"), "text/html") << path;
    // The page is served outside the layers that add these headers to API answers.
    EXPECT_FALSE(res.header("Cache-Control")) << path;
    EXPECT_FALSE(res.header("Vary")) << path;
  }
  auto post = fetch(server.port(), "POST", "/library");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.header("Allow"), "GET,HEAD");
  auto head = fetch(server.port(), "HEAD", "/library");
  EXPECT_EQ(head.status, 200u);
  // The page is 17 bytes long. HEAD announces that length although it sends no body.
  EXPECT_EQ(head.header("Content-Length"), "17");
}

TEST_F(FrontEnd, AssetsAndIconAreServedAndAMissingAssetIs404) {
  TestServer server(config());
  auto js = fetch(server.port(), "GET", "/assets/app.js");
  EXPECT_EQ(js.status, 200u);
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_EQ(js.header("Content-Type"), "text/javascript");
  EXPECT_FALSE(js.header("Cache-Control"));
  // Assets do not fall back to the page: a script request answered with HTML and status 200 would
  // hide the missing file.
  EXPECT_EQ(fetch(server.port(), "GET", "/assets/missing.js").status, 404u);
  EXPECT_EQ(fetch(server.port(), "GET", "/icon.png").body, "PNG");
  EXPECT_EQ(fetch(server.port(), "DELETE", "/icon.png").status, 405u);
  // Not covered by the cross-origin layer: the file service refuses OPTIONS.
  EXPECT_EQ(fetch(server.port(), "OPTIONS", "/assets/app.js").status, 405u);
}

TEST_F(FrontEnd, WithoutIndexHtmlAssetsStayAndUnmatchedPathsAre404) {
  // Removed before the server is built, so the result does not depend on whether the page is
  // looked up at start or on each request.
  std::filesystem::remove(fe / "index.html");
  TestServer server(config());
  EXPECT_EQ(fetch(server.port(), "GET", "/assets/app.js").status, 200u);
  EXPECT_EQ(fetch(server.port(), "GET", "/icon.png").status, 200u);
  EXPECT_EQ(fetch(server.port(), "GET", "/library").status, 404u);
}

TEST(Errors, HandlerErrorsBecomeDetailBodiesInsideTheLayers) {
  TempDir dir;
  TestServer server(config_with(dir.path(), [](Router& r) {
    r.get("/api/fail", [](Request&) -> asio::awaitable<Response> {
      throw core::AppError::not_found("Directory not found");
      // Never reached, but a co_return makes the lambda a coroutine. Without it the exception
      // would leave the call itself instead of coming out when the awaitable is awaited.
      co_return Response(200);
    });
    r.get("/api/cached", [](Request&) -> asio::awaitable<Response> {
      Response res = text_response(200, "x");
      // A handler's own Cache-Control must win over the layer's no-store, and the count checked
      // below shows that the layer does not add a second field.
      res.headers.set("Cache-Control", "public, max-age=31536000, immutable");
      co_return res;
    });
    r.get("/api/boom", [](Request&) -> asio::awaitable<Response> {
      throw std::runtime_error("unexpected");
      co_return Response(200);
    });
  }));
  auto res = fetch(server.port(), "GET", "/api/fail");
  EXPECT_EQ(res.status, 404u);
  EXPECT_EQ(res.body, R"({"detail":"Directory not found"})");
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  EXPECT_EQ(res.header("Vary"), "origin, access-control-request-method, access-control-request-headers");

  auto cached = fetch(server.port(), "GET", "/api/cached");
  EXPECT_EQ(cached.header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(cached.header_count("Cache-Control"), 1u);

  auto boom = fetch(server.port(), "GET", "/api/boom");
  EXPECT_EQ(boom.status, 500u);
  // An exception other than AppError becomes a 500, with its what() text as the detail.
  EXPECT_EQ(boom.body, R"({"detail":"unexpected"})");
}

TEST(Connections, KeepAliveReusesOneConnectionAndPipelinedRequestsAreAnswered) {
  TempDir dir;
  TestServer server(config_with(dir.path(), [](Router& r) {
    r.get("/api/peer", [](Request& req) -> asio::awaitable<Response> {
      co_return text_response(200, req.peer.to_string());
    });
  }));
  HttpClient c(server.port());
  // The client's own port identifies the connection, so seeing the same port three times proves
  // that the server did not get a new one.
  std::string expected = "127.0.0.1:" + std::to_string(c.local_port());
  for (int i = 0; i < 3; ++i) {
    auto res = c.request("GET", "/api/peer");
    EXPECT_EQ(res.body, expected);
    EXPECT_TRUE(res.keep_alive);
  }

  // Both requests go out in one write. Whatever the server reads past the first head must be kept
  // for the second, and the answers must come in request order.
  c.send_raw("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\nGET /api HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(c.read_response().body, R"({"status":"healthy"})");
  EXPECT_EQ(c.read_response().body, R"({"name":"BrindleHub","status":"running","version":"2.1.0"})");

  // HTTP/1.1 keeps the connection open by default, so the client has to ask for the end.
  auto last = c.request("GET", "/health", {{"Connection", "close"}});
  EXPECT_FALSE(last.keep_alive);
  EXPECT_TRUE(c.server_closed());
}

// The connection writes the heads of text and file answers itself: every byte as Beast's serializer
// wrote them (the handler's fields in order with their values trimmed, framing fields of the
// handler dropped, Date, Connection and Content-Length as the request and answer call for).
TEST(Connections, AnswerHeadsAreWrittenByteForByte) {
  TempDir dir;
  write_file(dir.path() / "thumbnails" / "t.webp", "0123456789");
  TestServer server(config_with(dir.path(), [](Router& r) {
    r.get("/api/fields", [](Request&) -> asio::awaitable<Response> {
      Response res(201);
      res.headers.add("X-Padded", " \tpadded value\t ");
      // The handler's length of 999, its connection field and its transfer coding must not reach
      // the client: the server frames the answer itself and announces 5, the size of "hello".
      res.headers.add("Content-Length", "999");
      res.headers.add("connection", "upgrade");
      res.headers.add("Transfer-Encoding", "gzip");
      // An empty value is kept, and the name stays in lower case as the handler wrote it.
      res.headers.add("x-lower", "");
      res.body = std::string("hello");
      co_return res;
    });
    r.get("/api/dated", [](Request&) -> asio::awaitable<Response> {
      // A 304 carries neither body nor Content-Length, and a Date set by the handler is used
      // instead of a second one being added.
      Response res(304);
      res.headers.add("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
      co_return res;
    });
    // 599 has no standard reason phrase, so the status line shows the placeholder text expected
    // below.
    r.get("/api/odd", [](Request&) -> asio::awaitable<Response> { co_return Response(599); });
  }));
  const std::string layers =
      "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
      "Vary: origin, access-control-request-method, access-control-request-headers\r\n"
      "Access-Control-Expose-Headers: content-range,content-length,accept-ranges\r\n";
  // Thumbnail answers get the cross-origin fields but neither Cache-Control nor Referrer-Policy.
  const std::string cors =
      "Vary: origin, access-control-request-method, access-control-request-headers\r\n"
      "Access-Control-Expose-Headers: content-range,content-length,accept-ranges\r\n";
  const std::string fields = "HTTP/1.1 201 Created\r\nX-Padded: padded value\r\nx-lower: \r\n" + layers;
  struct Case {
    std::string request;
    std::string expected;  // "{now}": the server's own Date value
  };
  // Connection is written only where it departs from the default of the version: close for 1.1,
  // keep-alive for 1.0. Range ends are inclusive, so bytes=2-4 of the ten digits is "234", length
  // 3, and HEAD still announces the full 10.
  const Case cases[] = {
      {"GET /api/fields HTTP/1.1\r\nHost: localhost\r\n\r\n",
       fields + "Date: {now}\r\nContent-Length: 5\r\n\r\nhello"},
      {"GET /api/fields HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       fields + "Date: {now}\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello"},
      {"HEAD /api/fields HTTP/1.1\r\nHost: localhost\r\n\r\n",
       fields + "Date: {now}\r\nContent-Length: 5\r\n\r\n"},
      {"GET /api/fields HTTP/1.0\r\nHost: localhost\r\n\r\n",
       "HTTP/1.0 201 Created\r\nX-Padded: padded value\r\nx-lower: \r\n" + layers +
           "Date: {now}\r\nContent-Length: 5\r\n\r\nhello"},
      {"GET /api/fields HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 201 Created\r\nX-Padded: padded value\r\nx-lower: \r\n" + layers +
           "Date: {now}\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nhello"},
      {"GET /api/dated HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n" + layers + "\r\n"},
      {"GET /api/odd HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 599 <unknown status code>\r\n" + layers + "Date: {now}\r\nContent-Length: 0\r\n\r\n"},
      {"GET /thumbnails/t.webp HTTP/1.1\r\nHost: localhost\r\nRange: bytes=2-4\r\n\r\n",
       "HTTP/1.1 206 Partial Content\r\nContent-Type: image/webp\r\nAccept-Ranges: bytes\r\nLast-Modified: {mtime}\r\n"
       "Content-Range: bytes 2-4/10\r\n" + cors + "Date: {now}\r\nContent-Length: 3\r\n\r\n234"},
      {"HEAD /thumbnails/t.webp HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: image/webp\r\nAccept-Ranges: bytes\r\nLast-Modified: {mtime}\r\n" + cors +
           "Date: {now}\r\nConnection: close\r\nContent-Length: 10\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    HttpClient client(server.port());
    timeval limit{120, 0};  // a hang guard only
    ::setsockopt(client.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    client.send_raw(c.request);
    // Both dates are 29 characters, so the answer is exactly as long as the expected text.
    std::string expected = c.expected;
    // Swaps each marker for 29 '#' so that the expected text gets its final length. "{now}" has 5
    // characters, so the text grows by 24; a row without a marker is left alone.
    for (const char* mark : {"{now}", "{mtime}"})
      if (auto at = expected.find(mark); at != std::string::npos) expected.replace(at, std::string_view(mark).size(), 29, '#');
    std::string got(expected.size(), '\0');
    boost::system::error_code ec;
    // Returns only when the buffer is full. An answer that is too short therefore shows up as an
    // error, through the timeout or the closed connection, and not as a partial match.
    asio::read(client.socket(), asio::buffer(got), ec);
    ASSERT_FALSE(ec) << ec.message();
    // Each received date must parse, and is then copied over its placeholder so the final
    // comparison covers the whole answer. The search goes on 29 characters later, past the text
    // just filled in.
    for (std::size_t at = expected.find('#'); at != std::string::npos; at = expected.find('#', at + 29)) {
      EXPECT_TRUE(parse_http_date(got.substr(at, 29))) << got.substr(at, 29);
      expected.replace(at, 29, got.substr(at, 29));
    }
    EXPECT_EQ(got, expected);
  }
}

TEST(Connections, HeadsInPiecesAndAnswersLargerThanTheSocketTakesArriveWhole) {
  // Bytes that show a lost, repeated or reordered piece.
  std::string large(24 * 1024 * 1024 + 3, '\0');
  // i * 131 alone repeats every 256 bytes. Adding i >> 13 shifts the pattern by one for each 8 KiB
  // block, so swapped or repeated neighbouring blocks cannot pass for the right ones.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131 + (i >> 13)) & 0xff);
  TempDir dir;
  TestServer server(config_with(dir.path(), [&large](Router& r) {
    r.get("/api/large", [&large](Request&) -> asio::awaitable<Response> { co_return text_response(200, large); });
  }));
  HttpClient c(server.port());
  const std::string head = "GET /api/large HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // 0 sends the head whole, 5 stops after "GET /" in the middle of the target, and size - 1 holds
  // back only the final newline, without which the head is not complete.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{5}, head.size() - 1}) {
    SCOPED_TRACE(cut);
    if (cut > 0) {
      // The first part is all the server has when it starts on the head.
      c.send_raw(head.substr(0, cut));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    asio::write(c.socket(), asio::buffer(head.substr(cut)));
    // Read only once the server has filled the socket and waits for room.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const ClientResponse res = c.read_response();
    EXPECT_EQ(res.status, 200u);
    ASSERT_EQ(res.body.size(), large.size());
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 24 MiB.
    EXPECT_TRUE(res.body == large);
    EXPECT_TRUE(res.keep_alive);
  }
  // After three large answers on this connection, a small one must still start at the right byte.
  EXPECT_EQ(c.get("/health").body, R"({"status":"healthy"})");
}

TEST(Connections, MalformedRequestGets400AndTheConnectionEnds) {
  TempDir dir;
  TestServer server(config_with(dir.path()));
  HttpClient c(server.port());
  c.send_raw("GARBAGE\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 400u);
  EXPECT_TRUE(c.server_closed());
  // The bad request costs only its own connection; the listener goes on accepting others.
  EXPECT_EQ(fetch(server.port(), "GET", "/health").status, 200u);
}

TEST(Connections, FramingErrorsAreAnsweredBeforeTheConnectionEnds) {
  TempDir dir;
  auto runs = std::make_shared<std::atomic<int>>(0);
  TestServer server(config_with(dir.path(), [runs](Router& r) {
    r.post("/api/json", [runs](Request& req) -> asio::awaitable<Response> {
      // Counted before the body is parsed, so even a handler that started and then failed in
      // read_json would show up in the final check for 0.
      ++*runs;
      co_return text_response(200, read_json<ListenerPathBody>(req).path);
    });
  }));
  const std::string post = "POST /api/json HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
  // Starts with the line end of the Transfer-Encoding field and the blank line that closes the
  // head. The size 10 is hexadecimal for the 16 bytes of {"path":"chunk"}.
  const std::string chunks = "\r\n\r\n10\r\n{\"path\":\"chunk\"}\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string raw;
    unsigned status;
  };
  // A broken chunk size or a wrong number of Host fields is a 400. A coding besides chunked is a
  // 501, whether it is listed in one field or spread over two.
  const Case cases[] = {
      {"invalid chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400},
      {"a coding before chunked", post + "Transfer-Encoding: gzip, chunked" + chunks, 501},
      {"codings in two fields", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked" + chunks, 501},
      {"no Host", "GET /health HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /health HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n", 400},
      // The client is still sending its head when the answer comes: it must be able to read it.
      {"head over the limit", "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(512 * 1024, 'a') +
                                  "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    HttpClient client(server.port());
    client.send_raw(c.raw);
    EXPECT_EQ(client.read_response().status, c.status) << c.name;
    // The server must end the connection after these errors, because it can no longer tell where a
    // next request would begin.
    EXPECT_TRUE(client.server_closed()) << c.name;
  }
  EXPECT_EQ(runs->load(), 0);

  HttpClient ok(server.port());
  // The control for the rows above: the same chunks are accepted when chunked is the only coding,
  // and its name is matched without regard to case.
  ok.send_raw(post + "Transfer-Encoding: Chunked" + chunks);
  auto res = ok.read_response();
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, "chunk");
}

TEST(LoopbackHost, OnlyNamesThatNoOtherSiteControlsAreServed) {
  TempDir dir;
  TestServer server(config_with(dir.path()), testing::lan_peers);
  std::string p = ":";  // built in two steps: GCC 12 warns falsely (-Wrestrict) on ":" + to_string
  p += std::to_string(server.port());
  // The zeroed array and the size reduced by one keep the name terminated even if it fills the
  // buffer.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const std::string machine = name;
  const char* refused_body =
      R"({"detail":"Requests to this server must name it by its address, localhost or its host name.","error":"Host not allowed"})";

  // The whole name must match: 127.0.0.1.evil.example merely begins like an address. An unclosed
  // bracket, a port that is not a number and an empty value are refused too. Accepted are IP
  // literals, localhost in any case and names under it, and the machine's name with or without
  // .local, each with an optional port.
  const std::pair<std::string, unsigned> cases[] = {
      {"evil.example", 403},         {"evil.example" + p, 403},      {"localhost.evil.example", 403},
      {"127.0.0.1.evil.example", 403}, {"[::1", 403},                {"localhost:http", 403},
      {"", 403},                     {"localhost" + p, 200},         {"LocalHost", 200},
      {"127.0.0.1" + p, 200},        {"[::1]" + p, 200},             {"192.168.1.7", 200},
      {"app.localhost" + p, 200},    {machine, 200},                 {machine + ".local" + p, 200},
  };
  for (const auto& [host, status] : cases) {
    auto res = fetch(server.port(), "GET", "/api", {{"Host", host}});
    EXPECT_EQ(res.status, status) << host;
    if (status == 403) {
      EXPECT_EQ(res.body, refused_body) << host;
      EXPECT_EQ(res.header("Content-Type"), "application/json");
    }
  }
  // Every path, the public ones and the front end's included.
  EXPECT_EQ(fetch(server.port(), "GET", "/health", {{"Host", "rebind.attacker.example"}}).status, 403u);
  EXPECT_EQ(fetch(server.port(), "GET", "/thumbnails/x.webp", {{"Host", "rebind.attacker.example"}}).status, 403u);

  // HTTP/1.0 may leave Host out, but then names nothing this rule accepts.
  HttpClient old(server.port());
  old.send_raw("GET /api HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.read_response().status, 403u);
  HttpClient old_named(server.port());
  // The same old protocol version works once a host is named, so the 403 above is due to the
  // missing name.
  old_named.send_raw("GET /api HTTP/1.0\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(old_named.read_response().status, 200u);

  // Other machines cannot be reached through a rebinding name; the access layer judges them.
  HttpClient lan(server.port(), "127.0.0.2");
  EXPECT_EQ(lan.get("/health", {{"Host", "evil.example"}}).status, 200u);
}

TEST(Connections, PeerAddressIsInjectable) {
  TempDir dir;
  auto cfg = config_with(dir.path(), [](Router& r) {
    r.get("/api/peer", [](Request& req) -> asio::awaitable<Response> {
      co_return text_response(200, req.peer.to_string());
    });
  });
  // The hook receives the real peer and returns the one the server is to use. Keeping the real
  // port lets the expected text be built from the client's own port.
  TestServer server(std::move(cfg), [](const PeerAddress& real) {
    return PeerAddress{asio::ip::make_address("192.168.1.20"), real.port};
  });
  HttpClient c(server.port());
  EXPECT_EQ(c.request("GET", "/api/peer").body, "192.168.1.20:" + std::to_string(c.local_port()));
}

// A connection whose request is already waiting when it is accepted is served on an I/O thread of
// its own, not on the accepting one: while its handler holds its thread, the next peer is accepted
// and answered.
TEST(Connections, AConnectionIsServedApartFromTheAcceptLoop) {
  TempDir dir;
  // The first promise says that the request bytes are in the socket, the second lets the blocked
  // handler finish. The futures are shared because the lambdas hold copies, which a plain future
  // does not allow.
  std::promise<void> sent, released;
  std::shared_future<void> sent_f = sent.get_future().share();
  std::shared_future<void> released_f = released.get_future().share();
  std::atomic<bool> held_until_released{false};
  auto cfg = config_with(dir.path(), [released_f, &held_until_released](Router& r) {
    r.get("/api/hold", [released_f, &held_until_released](Request&) -> asio::awaitable<Response> {
      // Blocks its thread: a coroutine wait would free it and hide the fault.
      held_until_released = released_f.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
      co_return text_response(200, "held");
    });
  });
  // Counts peers so that only the first one waits; the health request below must pass through the
  // hook without delay.
  std::atomic<int> accepted{0};
  TestServer server(std::move(cfg), [sent_f, &accepted](const PeerAddress& real) {
    // The first peer is handed on only once its request is in the socket, so it is read at once.
    if (accepted++ == 0) sent_f.wait_for(std::chrono::minutes(2));
    return real;
  });
  HttpClient holder(server.port());
  holder.send_raw("GET /api/hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Must follow send_raw: the hook then returns with the request already waiting, which is the
  // situation under test.
  sent.set_value();
  // Answered while the first handler still blocks its thread. If the accept loop were blocked with
  // it, this would return only after the handler's two-minute wait ran out, and still with 200.
  EXPECT_EQ(fetch(server.port(), "GET", "/health").status, 200u);
  released.set_value();
  EXPECT_EQ(holder.read_response().status, 200u);
  // Tells the two outcomes apart: true means the handler was let go by the promise, false that its
  // wait timed out first.
  EXPECT_TRUE(held_until_released);
}

TEST(Connections, UpgradeHandsTheConnectionToTheRoute) {
  TempDir dir;
  TestServer server(config_with(dir.path(), [](Router& r) {
    r.get("/api/echo", [](Request&) -> asio::awaitable<Response> {
      Response res(101);
      // The route only attaches the handler to its 101. The server runs it afterwards with the
      // connection, and the handler writes the response head itself.
      res.upgrade = std::make_shared<UpgradeHandler>([](UpgradedConnection& conn) -> asio::awaitable<void> {
        std::string hello = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
        co_await asio::async_write(conn.stream, asio::buffer(hello), asio::use_awaitable);
        std::string line(4, '\0');
        // Bytes the client sent with its request may already sit in the buffer.
        std::size_t have = std::min<std::size_t>(conn.buffer.size(), 4);
        asio::buffer_copy(asio::buffer(line), conn.buffer.data(), have);
        // buffer_copy leaves the source as it was, so the copied bytes have to be removed here or
        // they would still count as unread.
        conn.buffer.consume(have);
        // Reads exactly what is missing: with 3 bytes already buffered it waits for 1 more, and
        // with all 4 it must not wait at all.
        if (have < 4) co_await asio::async_read(conn.stream, asio::buffer(line.data() + have, 4 - have), asio::use_awaitable);
        std::string reply = "echo:" + line + "|" + std::string(conn.request.target());
        co_await asio::async_write(conn.stream, asio::buffer(reply), asio::use_awaitable);
      });
      co_return res;
    });
  }));
  HttpClient c(server.port());
  // "ping" travels in the same write as the head, so the server may well have read it before the
  // upgrade handler starts.
  c.send_raw("GET /api/echo HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nping");
  auto res = c.read_response(true);
  EXPECT_EQ(res.status, 101u);
  // The reply has no length, so the client reads until the server ends the connection, which has
  // to happen once the handler returns.
  EXPECT_EQ(c.read_to_end(), "echo:ping|/api/echo");
}

// The parameter is the content of settings.json and the expected answer. A null content means that
// no file is written, which differs from an empty file.
class BindAddress : public ::testing::TestWithParam<std::pair<const char*, bool>> {};

TEST_P(BindAddress, OnlyJsonTrueEnablesTheLocalNetwork) {
  TempDir dir;
  auto [content, enabled] = GetParam();
  if (content) write_file(dir.path() / "settings.json", content);
  EXPECT_EQ(read_local_network_enabled(dir.path()), enabled);
}

// The rows go from no file through unreadable JSON to a wrong type at each level. The string
// "true" and the number 1 do not count as true, so a mistyped setting keeps the server on
// loopback.
INSTANTIATE_TEST_SUITE_P(
    Settings, BindAddress,
    ::testing::Values(std::pair<const char*, bool>{nullptr, false}, std::pair<const char*, bool>{"", false},
                      std::pair<const char*, bool>{"{not json", false}, std::pair<const char*, bool>{"[]", false},
                      std::pair<const char*, bool>{R"({"network":{}})", false},
                      std::pair<const char*, bool>{R"({"network":true})", false},
                      std::pair<const char*, bool>{R"({"network":{"local_network_enabled":"true"}})", false},
                      std::pair<const char*, bool>{R"({"network":{"local_network_enabled":1}})", false},
                      std::pair<const char*, bool>{R"({"network":{"local_network_enabled":false}})", false},
                      std::pair<const char*, bool>{R"({"network":{"local_network_enabled":true}})", true}));

TEST(Listener, BindsAllInterfacesOnlyWhenEnabledAndLogsBeforeReady) {
  for (bool enabled : {false, true}) {
    TempDir dir;
    // The disabled round writes the string "true" instead of false, so the type check is tested
    // through the real listener as well.
    write_file(dir.path() / "settings.json",
               std::string(R"({"network":{"local_network_enabled":)") + (enabled ? "true" : "\"true\"") + "}}");
    // Must exist before the server starts, because the line it looks for is logged during the
    // start.
    core::log::Capture logs;
    TestServer server(config_with(dir.path()));
    std::string addr = std::string(enabled ? "0.0.0.0" : "127.0.0.1") + ":" + std::to_string(server.port());
    EXPECT_TRUE(logs.contains("[Server] Listening on " + addr)) << addr;
    EXPECT_EQ(fetch(server.port(), "GET", "/health").status, 200u);
  }
}

TEST(Listener, Ipv6LoopbackIsNotServed) {
  TempDir dir;
  TestServer server(config_with(dir.path()));
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), server.port()), ec);
  EXPECT_TRUE(ec);
}

TEST(Listener, PortInUseLogsOneErrorLineAndLeavesTheProgramRunning) {
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io);
  holder.open(asio::ip::tcp::v4());
  // Port 0 lets the system pick a free port. The acceptor stays open to the end of the test, so
  // the port remains taken while the server tries to bind it.
  holder.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  holder.listen();
  std::uint16_t taken = holder.local_endpoint().port();

  TempDir dir;
  core::log::Capture logs;
  // Uses a runtime of its own instead of TestServer, because here the start is meant to fail and
  // the runtime must be usable afterwards.
  core::Runtime rt(2);
  ServerConfig cfg;
  cfg.port = taken;
  cfg.server_ready = std::make_shared<std::atomic<bool>>(false);
  cfg.router = config_with(dir.path());
  // Copied before cfg is moved away, so the flag can still be read after the failure.
  auto ready = cfg.server_ready;
  auto listening = spawn_serve_http(rt.executor(), std::move(cfg));

  // The caller that waits for the listener learns why it failed.
  try {
    listening.get();
    // ADD_FAILURE records the error without leaving the test, so the log checks below still run.
    ADD_FAILURE() << "listening on a port in use";
  } catch (const ServeError& e) {
    // 98 is the Linux number for an address in use, so this text is tied to that platform.
    EXPECT_STREQ(e.what(), "Address already in use (os error 98)");
  }
  // Waits, because the error line may be logged after the exception has reached this thread.
  ASSERT_TRUE(testing::wait_until([&] { return logs.contains("Address already in use"); }));
  std::size_t errors = 0;
  for (const auto& line : logs.lines())
    if (line.find("[ERROR]") != std::string::npos) {
      ++errors;
      EXPECT_NE(line.find("[tessara_lib][ERROR] Address already in use (os error 98)"), std::string::npos) << line;
    }
  // One failure gives one error line, not one from the listener and another from its caller.
  EXPECT_EQ(errors, 1u);
  // The flag must stay false, or whoever watches it would take the server for running.
  EXPECT_FALSE(ready->load());
  EXPECT_FALSE(logs.contains("[Server] Listening on"));

  // The runtime goes on serving other work.
  std::atomic<bool> ran{false};
  asio::post(rt.executor(), [&] { ran = true; });
  // Shows that a failed listener neither stopped the executor nor left its threads blocked.
  EXPECT_TRUE(testing::wait_until([&] { return ran.load(); }));
}

}  // namespace
}  // namespace tessara::server
