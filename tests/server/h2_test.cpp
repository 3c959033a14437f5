// HTTP/2 with prior knowledge (h2c) against the real listener, through libcurl and the curl tool.
#include <curl/curl.h>
#include <nghttp2/nghttp2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth_fixture.h"
#include "server/connection.h"
#include "server/middleware/access_control.h"
#include "server/request_readers.h"
#include "server/sse_responder.h"
#include "h2_client.h"
#include "server_fixture.h"
#include "support/test_env.h"

namespace tessara::server {
namespace {

using testing::config_with;
using testing::H2Client;
using tessara::testing::TempDir;
using tessara::testing::write_file;

// Exercises the HTTP/2 listener over cleartext loopback connections with clients of different
// depth. Easy and h2() send one request through libcurl and hand back a CurlResult, H2Client puts
// many streams on one connection, and RawH2 writes frames byte by byte where a proper encoder
// would get in the way. The H2 fixture starts a fresh server with a few small routes for each of
// its tests, while the H2Limits tests build their own servers because they need particular
// options, peers or layers. Memory and timing limits are judged from outside: by stream errors,
// GOAWAY codes, handler counts and resident memory.
struct CurlResult {
  long status = 0;
  long version = 0;
  std::string headers;
  std::string body;
};

// Serves as both the body and the header callback, so `out` must point to a std::string. libcurl
// takes a return value other than the number of bytes offered as a failure and aborts the
// transfer.
std::size_t append(char* p, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Owns the handle, the header list and the request body for one transfer. libcurl keeps raw
// pointers to `result.body`, `result.headers` and the bytes of `send`, so an Easy must stay where
// it was constructed until the transfer is over; a copy would leave the handle writing into the
// first object.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* list = nullptr;
  CurlResult result;
  std::string send;
  ~Easy() {
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
  }
  Easy(std::uint16_t port, const std::string& method, const std::string& path,
       const std::vector<std::string>& headers = {}, std::string body = {})
      : send(std::move(body)) {
    // A local is enough here: libcurl copies string options such as the URL, unlike the POSTFIELDS
    // pointer below.
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // curl_easy_setopt is variadic and reads numeric options as long, hence the cast of the
    // enumerator and the L suffixes below.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
    // Bypasses a proxy for all hosts, so an http_proxy variable in the environment can't divert
    // the loopback requests.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &result.headers);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
    // HEAD needs NOBODY: CUSTOMREQUEST changes just the verb, and libcurl would go on to wait for
    // the content-length bytes that a HEAD answer announces but doesn't carry.
    if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // POSTFIELDS isn't copied, which is why the body lives in the member `send`. The explicit size
    // lets it hold zero bytes. An empty body sets neither option, so a POST with no body goes out
    // without one.
    if (!send.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, send.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(send.size()));
    }
    for (const auto& hd : headers) list = curl_slist_append(list, hd.c_str());
    // A name with no value tells libcurl to leave that header out, so an upload is not held back
    // for a 100 Continue. Appending to a null list starts a new one, which covers the case of no
    // caller headers.
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  }
  // Call it after the transfer; before that there is no status to read. The version is one of
  // libcurl's CURL_HTTP_VERSION_ constants, not a number such as 20.
  void collect() {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &result.version);
  }
};

CurlResult h2(std::uint16_t port, const std::string& method, const std::string& path,
              const std::vector<std::string>& headers = {}, std::string body = {}) {
  Easy e(port, method, path, headers, std::move(body));
  CURLcode rc = curl_easy_perform(e.h);
  // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value. A
  // failed transfer still returns its result, so the caller's own checks may fail after this one.
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  e.collect();
  return e.result;
}

// The line's end is anchored by the CRLF but its start is not: "content-length: 20" doesn't match
// "content-length: 200", while "length: 20" would match. Names must be given in lower case, as
// HTTP/2 sends them.
bool has_header(const CurlResult& r, const std::string& line) {
  return r.headers.find(line + "\r\n") != std::string::npos;
}

struct H2PathBody {
  std::string path;
  static constexpr auto schema() { return record("PathBody", field("path", &H2PathBody::path)); }
};

// An event source of exactly three events, "data: 0" to "data: 2", and then the end of the stream.
// The gap is waited before each event, the first included, so a gap of 200 ms makes the stream
// last about 600 ms.
class Frames {
 public:
  explicit Frames(std::chrono::milliseconds gap = std::chrono::milliseconds(2)) : gap_(gap) {}
  asio::awaitable<std::optional<std::string>> next_frame() {
    // Checked before the timer, so the end follows the third event without another gap.
    if (n_ == 3) co_return std::nullopt;
    asio::steady_timer t(co_await asio::this_coro::executor, gap_);
    co_await t.async_wait(asio::use_awaitable);
    co_return "data: " + std::to_string(n_++) + "\n\n";
  }

 private:
  std::chrono::milliseconds gap_;
  int n_ = 0;
};

class H2 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "thumbnails");
    write_file(dir.path() / "thumbnails" / "t.webp", "0123456789");
    runs = std::make_shared<std::atomic<int>>(0);
    // The handlers capture their own shared pointer by value, so the counter doesn't depend on the
    // fixture's member staying alive.
    auto counter = runs;
    server = std::make_unique<testing::TestServer>(config_with(dir.path(), [counter](Router& r) {
      r.post("/api/json", [counter](Request& req) -> asio::awaitable<Response> {
        // Parsing comes before the increment, so `runs` counts requests whose body was accepted,
        // not requests that reached the route.
        auto b = read_json<H2PathBody>(req);
        ++*counter;
        co_return text_response(200, b.path);
      });
      r.post(
          "/api/upload",
          [](Request& req) -> asio::awaitable<Response> {
            std::size_t total = 0;
            while (auto piece = co_await req.body_stream->next()) total += piece->size();
            co_return text_response(200, std::to_string(total));
          },
          RouteOptions{BodyMode::Stream});
      r.get("/api/peer", [](Request& req) -> asio::awaitable<Response> {
        // The client's port identifies its TCP connection, so two answers with the same port came
        // over the same connection. The version reads 20 for HTTP/2.
        co_return text_response(200, std::to_string(req.peer.port) + " " + std::to_string(req.version));
      });
      r.get("/api/events", [](Request&) -> asio::awaitable<Response> {
        co_return sse_response(std::make_shared<Frames>());
      });
      r.get("/api/upgrade", [](Request&) -> asio::awaitable<Response> {
        // HTTP/2 has no 101 status, so this route exists to show what becomes of an upgrade answer
        // there: the client is expected to see 400.
        Response res(101);
        res.upgrade = std::make_shared<UpgradeHandler>([](UpgradedConnection&) -> asio::awaitable<void> { co_return; });
        co_return res;
      });
    }));
  }
  // Members are destroyed in reverse order, so the server goes before the directory it serves
  // from.
  TempDir dir;
  std::shared_ptr<std::atomic<int>> runs;
  std::unique_ptr<testing::TestServer> server;
};

TEST_F(H2, ServiceRoutesWithTheLayers) {
  auto res = h2(server->port(), "GET", "/health", {"Origin: http://localhost:5210"});
  EXPECT_EQ(res.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"status":"healthy"})");
  EXPECT_TRUE(has_header(res, "content-type: application/json")) << res.headers;
  // {"status":"healthy"} is 20 bytes. The HEAD request below must announce the same length with an
  // empty body.
  EXPECT_TRUE(has_header(res, "content-length: 20")) << res.headers;
  EXPECT_TRUE(has_header(res, "cache-control: no-store")) << res.headers;
  EXPECT_TRUE(has_header(res, "access-control-allow-origin: http://localhost:5210")) << res.headers;

  auto head = h2(server->port(), "HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_TRUE(has_header(head, "content-length: 20")) << head.headers;

  auto put = h2(server->port(), "PUT", "/api");
  EXPECT_EQ(put.status, 405);
  EXPECT_TRUE(has_header(put, "allow: GET,HEAD")) << put.headers;

  EXPECT_EQ(h2(server->port(), "OPTIONS", "/api/images").status, 200);
  EXPECT_EQ(h2(server->port(), "GET", "/api/upgrade").status, 400);
}

TEST_F(H2, BodiesAndTheirLimit) {
  auto ok = h2(server->port(), "POST", "/api/json", {"Content-Type: application/json"}, R"({"path":"/m"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "/m");
  auto bad = h2(server->port(), "POST", "/api/json", {"Content-Type: application/json"}, R"({})");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.body, "Failed to deserialize the JSON body into the target type: missing field `path`");

  // The JSON around the value takes 11 bytes, 9 before it and 2 after, so kBodyLimit - 10 letters
  // give kBodyLimit + 1 bytes: the smallest body over the limit.
  std::string over = R"({"path":")" + std::string(kBodyLimit - 10, 'a') + R"("})";
  ASSERT_EQ(over.size(), kBodyLimit + 1);
  auto big = h2(server->port(), "POST", "/api/json", {"Content-Type: application/json"}, over);
  EXPECT_EQ(big.status, 413);
  // Of the three requests so far just the first was counted: the second failed in read_json and
  // the third was over the limit.
  EXPECT_EQ(runs->load(), 1);

  auto streamed = h2(server->port(), "POST", "/api/upload", {}, std::string(3 * 1024 * 1024 + 1, 'z'));
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.body, std::to_string(3 * 1024 * 1024 + 1));
}

TEST_F(H2, FilesRangesAndStreams) {
  auto whole = h2(server->port(), "GET", "/thumbnails/t.webp");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  // Both ends of a byte range are inclusive, so 2-4 is three bytes of the ten.
  auto part = h2(server->port(), "GET", "/thumbnails/t.webp", {"Range: bytes=2-4"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_TRUE(has_header(part, "content-range: bytes 2-4/10")) << part.headers;

  auto events = h2(server->port(), "GET", "/api/events");
  EXPECT_EQ(events.status, 200);
  EXPECT_EQ(events.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  EXPECT_TRUE(has_header(events, "content-type: text/event-stream")) << events.headers;
}

TEST_F(H2, ParallelStreamsShareOneConnection) {
  H2Client client(server->port());
  std::vector<std::int32_t> events, peers;
  for (int i = 0; i < 4; ++i) {
    // Slow event streams and immediate answers alternate, so the peer answers have to get through
    // while event streams are still open. Nothing is sent until run().
    events.push_back(client.submit_get("/api/events"));
    peers.push_back(client.submit_get("/api/peer"));
  }
  client.run();
  std::set<std::string> peer_bodies;
  for (auto id : events) {
    EXPECT_EQ(client.answers_[id].status, "200");
    EXPECT_EQ(client.answers_[id].body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  }
  for (auto id : peers) {
    EXPECT_EQ(client.answers_[id].status, "200");
    // A set keeps distinct bodies: four equal "port version" strings collapse into one, while a
    // second connection would add another port.
    peer_bodies.insert(client.answers_[id].body);
  }
  ASSERT_EQ(peer_bodies.size(), 1u);  // one connection, HTTP/2
  EXPECT_TRUE(peer_bodies.begin()->ends_with(" 20")) << *peer_bodies.begin();
}

TEST_F(H2, TheCurlToolWithPriorKnowledge) {
  // The -w text is printed after the body, which puts " 2" at the end of the expected output. The
  // quotes keep the shell from expanding the asterisk.
  std::string cmd = "curl --http2-prior-knowledge -s --noproxy '*' -w ' %{http_version}' http://127.0.0.1:" +
                    std::to_string(server->port()) + "/api";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose returns the command's wait status, so zero means that curl was found and exited without
  // an error.
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, R"({"name":"BrindleHub","status":"running","version":"2.1.0"} 2)");
}

TEST_F(H2, BodyBytesBufferedPerConnectionAreBounded) {
  // 100 streams of 2 MiB at once: what does not fit in the connection's share is refused.
  const std::string body(2 * 1024 * 1024, 'x');
  H2Client client(server->port());
  std::vector<std::int32_t> ids;
  const auto rss_before = testing::resident_bytes();
  // All 100 uploads point at the one `body`, which must outlive run(). The client therefore adds
  // no copies of its own to the memory measured below, although 200 MiB are offered.
  for (int i = 0; i < 100; ++i) ids.push_back(client.submit("POST", "/api/json", &body));
  client.run();
  int answered = 0, refused = 0;
  for (auto id : ids) {
    const auto& a = client.answers_[id];
    // The reset is looked at first, so a refused stream counts as refused even if a status had
    // arrived. A stream that ended in neither way is missing from the sum checked below.
    if (a.error == NGHTTP2_REFUSED_STREAM) {
      ++refused;
    } else if (!a.status.empty()) {
      ++answered;
    }
  }
  EXPECT_EQ(answered + refused, 100);
  EXPECT_GT(refused, 0);
  EXPECT_LT(testing::resident_bytes(), rss_before + 40 * 1024 * 1024);
  // The connection goes on.
  auto after = client.submit_get("/api/peer");
  // run() can be called again: the earlier streams are already marked closed, so it waits for the
  // new one alone.
  client.run();
  EXPECT_EQ(client.answers_[after].status, "200");
}

TEST_F(H2, RebindingAuthorityIsRefused) {
  // libcurl sends a custom Host header as :authority over HTTP/2, so this changes the name the
  // server sees while the connection still goes to loopback.
  auto res = h2(server->port(), "GET", "/api", {"Host: evil.example"});
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body,
            R"({"detail":"Requests to this server must name it by its address, localhost or its host name.","error":"Host not allowed"})");
}

// Frames written and read by hand, for header blocks no encoder would make.
class RawH2 {
 public:
  explicit RawH2(std::uint16_t port, const char* from = nullptr) : socket_(io_) {
    if (from) {
      socket_.open(asio::ip::tcp::v4());
      socket_.bind(asio::ip::tcp::endpoint(asio::ip::make_address_v4(from), 0));
    }
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    // A client must open with the fixed preface followed by a SETTINGS frame; type 4 with an empty
    // payload announces no values.
    send(std::string(detail::kH2Preface) + frame(4, 0, 0, ""));
  }
  // Builds the 9-byte frame header, big-endian: 24 bits of length, type, flags, 32 bits of stream
  // id. A payload of 8,024 bytes gives the length bytes 00 1f 58. The length isn't checked against
  // the peer's maximum frame size.
  static std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string f;
    const auto n = payload.size();
    f += static_cast<char>(n >> 16);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
    f += payload;
    return f;
  }
  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  struct Frame {
    std::uint8_t type = 0, flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
    // Reads four big-endian bytes; the caller must make sure that at + 4 stays within the payload.
    // The cast stops bytes from 0x80 up being sign-extended into the result.
    std::uint32_t word(std::size_t at) const {
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(payload[at + i]);
      return v;
    }
  };
  // The next frame, or nullopt once the server has closed the connection.
  std::optional<Frame> next() {
    std::string head = read(9);
    // Fewer than nine bytes means that the connection ended, since read() blocks until it has them
    // all or fails. A frame cut off in its payload is treated the same way below.
    if (head.size() < 9) return std::nullopt;
    Frame f;
    const std::size_t n = static_cast<std::uint8_t>(head[0]) << 16 | static_cast<std::uint8_t>(head[1]) << 8 |
                          static_cast<std::uint8_t>(head[2]);
    f.type = static_cast<std::uint8_t>(head[3]);
    f.flags = static_cast<std::uint8_t>(head[4]);
    for (int i = 5; i < 9; ++i) f.stream = f.stream << 8 | static_cast<std::uint8_t>(head[i]);
    // The top bit of the stream id is reserved and has to be ignored on receipt.
    f.stream &= 0x7fffffff;
    f.payload = read(n);
    if (f.payload.size() < n) return std::nullopt;
    return f;
  }

 private:
  std::string read(std::size_t n) {
    std::string out(n, '\0');
    boost::system::error_code ec;
    // The error is dropped on purpose of the interface: the number of bytes read tells the caller
    // whether the connection ended early.
    const std::size_t got = asio::read(socket_, asio::buffer(out), ec);
    out.resize(got);
    return out;
  }
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

// A request head of about 8 KB on the wire that decodes to about 16 MB: one 4,000-byte field added
// to the HPACK table, then named again by its index 4,000 times.
std::string packed_header_block() {
  // The whole block is 8,024 bytes, which fits one HEADERS frame at the default limit of 16,384.
  // The table entry counts as 5 + 4000 + 32 = 4,037 bytes, just within the default table of 4,096;
  // a longer value would not be stored and index 62 would name nothing.
  std::string b = "\x82\x86\x84";  // :method GET, :scheme http, :path /
  b += "\x01\x09" "127.0.0.1";     // :authority, not indexed
  b += "\x40\x05" "x-pad";         // a new name, added to the table
  b += "\x7f\xa1\x1e";             // its value's length: 127 + 33 + 30 * 128 = 4000
  b += std::string(4000, 'v');
  b += std::string(4000, '\xbe');  // the table's newest entry (index 62), again and again
  return b;
}

TEST(H2Limits, HeaderBlocksThatDecodePastTheBoundResetTheirStreamAndThenTheirConnection) {
  TempDir dir;
  ConnectionOptions o;
  testing::TestServer server(config_with(dir.path()), {}, o);
  RawH2 raw(server.port());
  // END_HEADERS and END_STREAM: the block is complete in this frame and no body follows.
  constexpr std::uint8_t kEndHeadersAndStream = 0x4 | 0x1;
  constexpr std::uint8_t kSettings = 4, kRstStream = 3, kGoaway = 7;
  raw.send(RawH2::frame(1, kEndHeadersAndStream, 1, packed_header_block()));
  // The bound is announced; the stream is reset; nothing of an answer comes.
  std::optional<std::uint32_t> announced, reset;
  while (!reset) {
    auto f = raw.next();
    ASSERT_TRUE(f) << "closed before the stream was reset";
    ASSERT_NE(f->type, kGoaway);
    ASSERT_FALSE(f->type == 1 && f->stream == 1) << "the stream was answered";
    // Flag 1 marks an acknowledgement, which carries no values. Otherwise each entry is six bytes,
    // a 16-bit identifier and a 32-bit value: the upper half of word(at) is the identifier and
    // word(at + 2) the value.
    if (f->type == kSettings && !(f->flags & 1))
      for (std::size_t at = 0; at + 6 <= f->payload.size(); at += 6)
        if ((f->word(at) >> 16) == NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE)
          announced = f->word(at + 2);
    if (f->type == kRstStream && f->stream == 1) reset = f->word(0);
  }
  EXPECT_EQ(announced, detail::kHeadLimit);
  EXPECT_EQ(reset, static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  // A connection that goes on sending them is ended.
  std::string more;
  // Client streams have odd, rising ids and 1 is taken. With an allowance of 4, for example, this
  // sends ids 3, 5, 7 and 9, which together with stream 1 makes five oversized heads.
  for (std::uint32_t id = 3; id < 3 + 2 * o.h2_oversized_heads_per_connection; id += 2)
    more += RawH2::frame(1, kEndHeadersAndStream, id, packed_header_block());
  raw.send(more);
  std::optional<std::uint32_t> goaway;
  // A GOAWAY payload starts with the last stream id, so the error code is at offset 4. The loop
  // ends when the server closes the connection, so this also requires that it does.
  while (auto f = raw.next())
    if (f->type == kGoaway) goaway = f->word(4);
  EXPECT_EQ(goaway, static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  // Everyone else is served meanwhile.
  H2Client other(server.port());
  const auto health = other.submit_get("/health");
  other.run();
  EXPECT_EQ(other.answers_[health].status, "200");
}

// Such a peer would reconnect at once, and every session it opens costs the server far more than an
// accept: an address on the network is refused for a while, the others are served meanwhile, and
// loopback is never refused.
TEST(H2Limits, APeerEndedForOversizedHeadersIsRefusedForAWhile) {
  TempDir dir;
  ConnectionOptions o;
  o.oversized_heads_cool_down = std::chrono::minutes(10);  // outlasts the test
  testing::TestServer server(config_with(dir.path()), testing::lan_peers, o);
  // Sends exactly the allowance of oversized heads on a new connection, with ids 1, 3, 5 and so
  // on. It reads to the close before returning, so the server has ended this connection before the
  // next one is tried.
  auto ended_for_oversized_heads = [&](const char* from) {
    RawH2 raw(server.port(), from);
    std::string blocks;
    for (std::uint32_t i = 0; i < o.h2_oversized_heads_per_connection; ++i)
      blocks += RawH2::frame(1, 0x4 | 0x1, 2 * i + 1, packed_header_block());
    raw.send(blocks);
    std::optional<std::uint32_t> goaway;
    while (auto f = raw.next())
      if (f->type == 7) goaway = f->word(4);
    return goaway == static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM);
  };
  // A refused connection is closed before the server's SETTINGS, which a served one gets at once.
  auto served = [&](const char* from) { return RawH2(server.port(), from).next().has_value(); };

  ASSERT_TRUE(ended_for_oversized_heads("127.0.0.2"));  // a LAN peer
  EXPECT_FALSE(served("127.0.0.2"));
  EXPECT_TRUE(served("127.0.0.3"));  // another LAN peer
  H2Client other(server.port(), "127.0.0.3");
  const auto health = other.submit_get("/health");
  other.run();
  EXPECT_EQ(other.answers_[health].status, "200");

  // The same offence from loopback must still end the connection; the next line shows that it
  // brings no cool-down.
  ASSERT_TRUE(ended_for_oversized_heads("127.0.0.1"));
  EXPECT_TRUE(served("127.0.0.1"));
}

TEST(H2Limits, RefusedStreamsNeverHaveTheirBodiesBuffered) {
  testing::AuthLibrary lib;
  auto runs = std::make_shared<std::atomic<int>>(0);
  RouterConfig config = testing::config_with(lib.dir(), [runs](Router& r) {
    // The catch-all accepts any method and path below /api/, so a request that got past the access
    // control would be counted and answered 200.
    r.any("/api/{*rest}", [runs](Request&) -> asio::awaitable<Response> {
      ++*runs;
      co_return text_response(200, "passed");
    });
  });
  config.access_control = access_control_layer(make_access_control_state(*lib.state));
  testing::TestServer server(std::move(config), testing::lan_peers);

  const std::string body(2 * 1024 * 1024, 'x');
  // Connects as a LAN peer and sends no credentials, which is what the 401 answers rest on.
  H2Client client(server.port(), "127.0.0.2");
  std::vector<std::int32_t> ids;
  const auto rss_before = testing::resident_bytes();
  for (int i = 0; i < 100; ++i) ids.push_back(client.submit("POST", "/api/images/upload", &body));
  client.run();
  for (auto id : ids) EXPECT_EQ(client.answers_[id].status, "401") << id;
  EXPECT_EQ(runs->load(), 0);
  // The uploads offer 200 MiB in all, so growth under 20 MiB means that the refused bodies were
  // not kept.
  EXPECT_LT(testing::resident_bytes(), rss_before + 20 * 1024 * 1024);
}

TEST(H2Limits, IdleSessionsAndStalledStreamsEndButSlowStreamsDoNot) {
  TempDir dir;
  ConnectionOptions o;
  // The event stream lasts about 600 ms, twice these timeouts, so it would be cut short if one of
  // them were applied to an open answer.
  o.head_timeout = o.idle_timeout = o.body_timeout = std::chrono::milliseconds(300);
  // Shorter than the gap between two events: waiting for the next event is not a stall.
  o.write_stall_timeout = std::chrono::milliseconds(100);
  testing::TestServer server(config_with(dir.path(), [](Router& r) {
    r.post("/api/json", [](Request& req) -> asio::awaitable<Response> {
      co_return text_response(200, read_json<H2PathBody>(req).path);
    });
    r.get("/api/events", [](Request&) -> asio::awaitable<Response> {
      co_return sse_response(std::make_shared<Frames>(std::chrono::milliseconds(200)));
    });
  }),
                             {}, o);
  H2Client client(server.port());
  auto events = client.submit_get("/api/events");
  auto stalled = client.submit("POST", "/api/json", nullptr, /*stall=*/true);
  // Returns once both streams have closed: the events by finishing, the stalled upload by the
  // server's reset, since its body never comes.
  client.run();
  EXPECT_EQ(client.answers_[events].body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  EXPECT_EQ(client.answers_[stalled].error, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_TRUE(client.answers_[stalled].status.empty());
  // Nothing open any more: the server ends the connection after the idle time.
  EXPECT_TRUE(client.wait_closed());
}

}  // namespace
}  // namespace tessara::server
