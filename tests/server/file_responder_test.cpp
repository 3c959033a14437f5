// The file responder through /thumbnails on the real server: whole files, byte ranges,
// conditional requests, traversal, methods, and the layers /thumbnails gets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <random>

#include "server/file_responder.h"
#include "server/http_date.h"
#include "server/mime_types.h"
#include "server_fixture.h"
#include "support/test_env.h"

namespace tessara::server {
namespace {

using testing::ClientResponse;
using testing::config_with;
using testing::fetch;
using tessara::testing::TempDir;
using tessara::testing::write_file;

constexpr std::time_t kMtime = 1'700'000'000;  // Tue, 14 Nov 2023 22:13:20 GMT

// Gives each test its own directory and running server. Members are destroyed in reverse order, so
// the server goes before the directory it serves from.
class Thumbnails : public ::testing::Test {
 protected:
  // The files are in place before the server starts. settings.json lies beside thumbnails, not in
  // it, as a real target for the traversal test.
  void SetUp() override {
    auto thumbs = dir.path() / "thumbnails";
    std::filesystem::create_directories(thumbs / "sub");
    content = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";  // 50 bytes
    write_file(thumbs / "abcdef0123456789.webp", content);
    write_file(thumbs / "sub" / "index.html", "<p>dir</p>");
    write_file(dir.path() / "settings.json", "{}");
    // This must follow the write, which would itself set the modification time to now.
    set_mtime(thumbs / "abcdef0123456789.webp", kMtime);
    server = std::make_unique<testing::TestServer>(config_with(dir.path()));
  }
  static void set_mtime(const std::filesystem::path& p, std::time_t t) {
    // The first entry is the access time, the second the modification time. Zero microseconds keep
    // the file on a whole second, the finest step an HTTP date can express.
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimes(p.c_str(), tv), 0);
  }
  ClientResponse get(std::vector<std::pair<std::string, std::string>> headers = {},
                     std::string path = "/thumbnails/abcdef0123456789.webp", std::string method = "GET") {
    return fetch(server->port(), method, path, std::move(headers));
  }
  TempDir dir;
  std::string content;
  std::unique_ptr<testing::TestServer> server;
};

TEST_F(Thumbnails, WholeFileWithTypeLengthAndDates) {
  // The Origin header is there so that the cross-origin answer can be checked below.
  auto res = get({{"Origin", "http://localhost:5210"}});
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, content);
  EXPECT_EQ(res.header("Content-Type"), "image/webp");
  EXPECT_EQ(res.header("Content-Length"), "50");
  EXPECT_EQ(res.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(res.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  // /thumbnails has the cross-origin layer but not the response-header layers.
  EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "http://localhost:5210");
  EXPECT_FALSE(res.header("Cache-Control"));
  EXPECT_FALSE(res.header("Referrer-Policy"));

  // HEAD must announce the length GET would send, 50, while sending no body.
  auto head = get({}, "/thumbnails/abcdef0123456789.webp", "HEAD");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("Content-Length"), "50");
  EXPECT_TRUE(head.body.empty());
}

// Both ends of a range are inclusive. An end past the file is cut to its last byte, 49, and a
// suffix counts back from the end: -5 starts at 50 - 5 = 45. A suffix longer than the file gives
// all of it, still as 206. Ranges that select no byte get 416, while reversed, multiple or
// non-byte ranges are ignored and give the whole file with 200.
TEST_F(Thumbnails, ByteRanges) {
  struct Case {
    const char* range;
    unsigned status;
    const char* content_range;  // nullptr: none
    std::string body;
  };
  const Case cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/50", content.substr(0, 10)},
      {"bytes=40-", 206, "bytes 40-49/50", content.substr(40)},
      {"bytes=-5", 206, "bytes 45-49/50", content.substr(45)},
      {"bytes=45-100", 206, "bytes 45-49/50", content.substr(45)},
      {"bytes=-100", 206, "bytes 0-49/50", content},
      {"bytes=50-60", 416, "bytes */50", ""},
      {"bytes=-0", 416, "bytes */50", ""},
      {"bytes=9-2", 200, nullptr, content},
      {"bytes=0-1,5-6", 200, nullptr, content},
      {"items=0-1", 200, nullptr, content},
  };
  for (const auto& c : cases) {
    auto res = get({{"Range", c.range}});
    EXPECT_EQ(res.status, c.status) << c.range;
    EXPECT_EQ(res.body, c.body) << c.range;
    if (c.content_range) {
      EXPECT_EQ(res.header("Content-Range"), c.content_range) << c.range;
    } else {
      EXPECT_FALSE(res.header("Content-Range")) << c.range;
    }
    // The length is that of the bytes sent, not of the file, so a 416 has "0".
    EXPECT_EQ(res.header("Content-Length"), std::to_string(c.body.size())) << c.range;
  }
}

// The dates lie a minute either side of the file's time. If-Modified-Since gives 304 when the file
// is no newer than the date, equality included, and a date that can't be parsed is ignored.
// If-Unmodified-Since gives 412 only when the file is newer.
TEST_F(Thumbnails, ConditionalRequestsOnTheModificationTime) {
  const std::string same = format_http_date(kMtime);
  const std::string before = format_http_date(kMtime - 60);
  const std::string after = format_http_date(kMtime + 60);

  auto not_modified = get({{"If-Modified-Since", same}});
  EXPECT_EQ(not_modified.status, 304u);
  EXPECT_TRUE(not_modified.body.empty());
  EXPECT_EQ(not_modified.header("Last-Modified"), same);
  EXPECT_EQ(get({{"If-Modified-Since", after}}).status, 304u);
  EXPECT_EQ(get({{"If-Modified-Since", before}}).status, 200u);
  EXPECT_EQ(get({{"If-Modified-Since", "not a date"}}).status, 200u);
  // The two older date forms name the same second as kMtime. If either failed to parse, the answer
  // would be 200, as for "not a date".
  EXPECT_EQ(get({{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}).status, 304u);
  EXPECT_EQ(get({{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}).status, 304u);

  EXPECT_EQ(get({{"If-Unmodified-Since", before}}).status, 412u);
  EXPECT_EQ(get({{"If-Unmodified-Since", same}}).status, 200u);

  // If-Range keeps the range only when its date matches the file's. Otherwise the whole file comes
  // back with 200, so a client can't join parts of two versions. An entity tag doesn't match here
  // either.
  auto matching = get({{"Range", "bytes=0-3"}, {"If-Range", same}});
  EXPECT_EQ(matching.status, 206u);
  EXPECT_EQ(matching.body, "0123");
  auto stale = get({{"Range", "bytes=0-3"}, {"If-Range", before}});
  EXPECT_EQ(stale.status, 200u);
  EXPECT_EQ(stale.body, content);
  EXPECT_EQ(get({{"Range", "bytes=0-3"}, {"If-Range", "\"etag\""}}).status, 200u);
}

TEST_F(Thumbnails, MissingTraversalAndOddFilesAre404) {
  // settings.json exists, so a 404 for it means the path was refused and not that the file was
  // absent. The dots and slashes come plain and percent-encoded, also behind a directory that
  // doesn't exist. Bare /thumbnails is 404 because, unlike sub, it holds no index.html.
  for (const char* path : {"/thumbnails/missing.webp", "/thumbnails/../settings.json",
                           "/thumbnails/%2e%2e/settings.json", "/thumbnails/sub/..%2f..%2fsettings.json",
                           "/thumbnails/a/../../settings.json", "/thumbnails/%00x", "/thumbnails"}) {
    auto res = get({}, path);
    EXPECT_EQ(res.status, 404u) << path;
    EXPECT_TRUE(res.body.empty()) << path;
  }
  // A FIFO is not served (and opening it does not hang the server).
  ASSERT_EQ(::mkfifo((dir.path() / "thumbnails" / "pipe.webp").c_str(), 0600), 0);
  // Nothing ever opens the pipe for writing, so a plain blocking open for reading would wait
  // forever.
  EXPECT_EQ(get({}, "/thumbnails/pipe.webp").status, 404u);
  // A directory serves its index.html; a percent-encoded name is decoded.
  EXPECT_EQ(get({}, "/thumbnails/sub").body, "<p>dir</p>");
  EXPECT_EQ(get({}, "/thumbnails/sub/").body, "<p>dir</p>");
  EXPECT_EQ(get({}, "/thumbnails/abcdef0123456789%2Ewebp").status, 200u);
}

TEST_F(Thumbnails, OnlyGetAndHeadAreAnswered) {
  auto res = get({}, "/thumbnails/abcdef0123456789.webp", "DELETE");
  EXPECT_EQ(res.status, 405u);
  // OPTIONS isn't listed although it gets 200 below, because that answer comes from another layer.
  EXPECT_EQ(res.header("Allow"), "GET,HEAD");
  // OPTIONS is the cross-origin layer's preflight here.
  EXPECT_EQ(get({}, "/thumbnails/abcdef0123456789.webp", "OPTIONS").status, 200u);
}

TEST_F(Thumbnails, LargeFilesStreamWhole) {
  // The odd 123 bytes keep the size off any round block size, so the last piece is a partial one.
  std::string big(3 * 1024 * 1024 + 123, '\0');
  // The fixed seed gives the same bytes on every run, and random content makes lost, repeated or
  // swapped pieces show up.
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng());
  write_file(dir.path() / "thumbnails" / "big.mp4", big);
  testing::HttpClient c(server->port());
  auto res = c.get("/thumbnails/big.mp4");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.header("Content-Type"), "video/mp4");
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of binary data.
  EXPECT_TRUE(res.body == big);
  // With both ends included this is 2999999 - 1000000 + 1 = 2000000 bytes.
  auto part = c.get("/thumbnails/big.mp4", {{"Range", "bytes=1000000-2999999"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_TRUE(part.body == big.substr(1000000, 2000000));
}

// Writing to a connection the peer has reset can raise SIGPIPE, whose default action ends the
// process. The file is large so that much of it is still unsent when the client goes.
TEST_F(Thumbnails, ClientsLeavingDuringALargeFileDoNotEndTheServer) {
  write_file(dir.path() / "thumbnails" / "big.mp4", std::string(16 * 1024 * 1024, 'v'));
  for (int i = 0; i < 20; ++i) {
    testing::HttpClient c(server->port());
    c.send_raw("GET /thumbnails/big.mp4 HTTP/1.1\r\nHost: localhost\r\n\r\n");
    char some[4096];
    // Returns once some bytes have arrived, so the response has begun before the client leaves.
    c.socket().read_some(boost::asio::buffer(some));
    // Gone mid-body, with a reset: the server's next write to it fails.
    c.socket().set_option(boost::asio::socket_base::linger(true, 0));
  }
  // A normal answer on a new request shows the server outlived all twenty resets.
  EXPECT_EQ(testing::fetch(server->port(), "GET", "/health").status, 200u);
}

TEST(HttpDate, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // The two-digit year 94 must be read as 1994.
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  // This form pads a one-digit day with a second space.
  EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), 784111777);
  // Unknown month names and an hour of 25 are rejected, not adjusted to a nearby date.
  for (const char* bad : {"", "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT", "yesterday"})
    EXPECT_FALSE(parse_http_date(bad)) << bad;
}

// The calendar is computed without the C library: epoch edges, leap days of 400-year and century
// years, and the last second four digits of year hold.
TEST(HttpDate, FormatsCalendarEdges) {
  // Times before 1970 need division that rounds down: -1 is second 86399 of day -1, where plain
  // integer division would give day 0. The 1600 case is an exact multiple of 86400, so it must not
  // slip a day further back. The two values for 2100 are one second apart and step from 28
  // February to 1 March, as that year has no leap day.
  const std::pair<std::time_t, const char*> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},           {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {951825601, "Tue, 29 Feb 2000 12:00:01 GMT"},   {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},  {-11670912000, "Wed, 01 Mar 1600 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(format_http_date(t), text) << t;
}

// The type comes from the text after the last dot, whatever its case. A name with no dot, only a
// leading dot or an unlisted extension falls back to application/octet-stream.
TEST(MimeTypes, ByExtensionInAnyCase) {
  EXPECT_EQ(mime_type_for_path("a/b.WEBP"), "image/webp");
  EXPECT_EQ(mime_type_for_path("clip.mkv"), "video/x-matroska");
  EXPECT_EQ(mime_type_for_path("clip.mov"), "video/quicktime");
  EXPECT_EQ(mime_type_for_path("index.html"), "text/html");
  EXPECT_EQ(mime_type_for_path("noext"), "application/octet-stream");
  EXPECT_EQ(mime_type_for_path(".hidden"), "application/octet-stream");
  EXPECT_EQ(mime_type_for_path("x.unknownext"), "application/octet-stream");
}

}  // namespace
}  // namespace tessara::server
