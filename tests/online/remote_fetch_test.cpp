/*
 * Exercises two ways of fetching from a remote board: one reads and parses a whole JSON document,
 * the other returns a head first and then a body pulled piece by piece. A fixture runs two local
 * HTTP servers, one standing for the source and one for a foreign host, and runs each coroutine to
 * completion before its helper returns. A test therefore sets its routes first, fetches, and then
 * inspects what the servers recorded. Those records add up over a test, so the counts depend on
 * the order of the fetches.
 */
#include "online/remote_fetch.h"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include "core/app_error.h"
#include "core/run_coroutine.h"
#include "online/credentials.h"
#include "online/online_db.h"
#include "support/board_server.h"
#include "support/sidecar_fixture.h"
#include "support/test_env.h"

namespace tessara::online {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::BoardReply;
using testing::BoardRequest;
using testing::BoardServer;

const std::string kRemoteFetchSecret = "tok-51c9";

using testing::run_coroutine;

// What a caller of the media road saw: the head, and the body drained (or its failure).
struct Drained {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Stays empty when the body reached its end. After a failed transfer it holds the error text,
  // while body keeps the pieces that arrived before the failure.
  std::string body_error;
};

// Turns a thrown AppError into one comparable string such as "503 Remote redirect was invalid". An
// empty result means that nothing was thrown; an exception of another type passes through and
// fails the test.
std::string remote_fetch_failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::AppError& e) {
    return std::to_string(e.status()) + " " + e.message();
  }
  return "";
}

class RemoteFetchTest : public ::testing::Test {
 protected:
  // Describes the same source twice, in source_ for the fetch calls and as a database row, and
  // both must carry the same source_id. The servers are members, so they are already built when
  // the body asks board_ for its URL.
  RemoteFetchTest() {
    source_.source_id = "src-1";
    source_.provider_family = "danbooru";
    source_.normalized_base_url = board_.url("");
    // The servers listen on loopback, an address that the policy refuses for a source without this
    // permission.
    source_.allow_local_network = true;
    auto conn = open_online_db(dir_.path());
    conn.execute("INSERT INTO remote_sources VALUES(?1,'danbooru','B',?2,'unrestricted',1,1,'{}',NULL,'t')",
                 source_.source_id, source_.normalized_base_url);
  }

  // A credential needs both halves: the stored file and a connection row that ties it to the
  // source. The file name c.json must match in the two calls. Tests that skip this helper run
  // without a connection row.
  void add_credential() {
    store_remote_credential(dir_.path(), "c.json", {"bearer", kRemoteFetchSecret});
    auto conn = open_online_db(dir_.path());
    conn.execute("INSERT INTO remote_connections VALUES('k1',?1,NULL,'c.json','unverified',NULL)", source_.source_id);
  }

  // The parse result is dereferenced unchecked, so url has to be a valid absolute URI. The media
  // helper passes its string on unparsed instead, which lets a malformed URL reach the fetch
  // itself.
  RemoteJson json(const std::string& url, RemoteFetchOptions o = {}) {
    return run_coroutine(fetch_remote_json(boost::urls::url(*boost::urls::parse_uri(url)), source_, dir_.path(), o));
  }
  std::string json_failure(const std::string& url, RemoteFetchOptions o = RemoteFetchOptions()) {
    return remote_fetch_failure_of([&] { json(url, o); });
  }

  Drained media(const std::string& url, std::optional<std::string> range = std::nullopt, RemoteFetchOptions o = {}) {
    // The lambda captures nothing and takes its arguments by value, so they live in the coroutine
    // frame and remain valid across each suspension.
    auto task = [](RemoteFetchTest* self, std::string url, std::optional<std::string> range,
                   RemoteFetchOptions o) -> asio::awaitable<Drained> {
      RemoteStreamResponse r = co_await fetch_remote_asset(self->dir_.path(), self->source_, url, range, o);
      Drained d{r.head.status, r.head.headers, {}, {}};
      // Only the body loop is guarded. A send error here leaves the status, headers and partial
      // body available to the test, whereas an AppError from the fetch above travels on to the
      // caller.
      try {
        while (auto piece = co_await r.body->next()) d.body += *piece;
      } catch (const RemoteSendError& e) {
        d.body_error = e.what();
      }
      co_return d;
    };
    return run_coroutine(task(this, url, std::move(range), std::move(o)));
  }
  // Sees thrown AppErrors only. A transfer that breaks while the body is being drained ends up in
  // Drained::body_error, and this helper then returns an empty string.
  std::string media_failure(const std::string& url, RemoteFetchOptions o = {}) {
    return remote_fetch_failure_of([&] { media(url, std::nullopt, o); });
  }

  testing::TempDir dir_;
  BoardServer board_;
  BoardServer other_;
  RemoteSource source_;
};

// Scheme and host compare without regard to case, and a missing port takes the scheme's default:
// 443 for https, 80 for http. For ftp no default is filled in, so a URL without a port differs
// from one with :21, though two without a port still match.
TEST(SameOrigin, SchemeHostAndEffectivePort) {
  const struct {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"https://b.example/x", "https://b.example:443/y", true},
      {"HTTPS://B.example/", "https://b.example", true},
      {"http://b.example/", "http://b.example:80", true},
      {"http://b.example/", "https://b.example/", false},
      {"https://b.example/", "https://b.example:8443/", false},
      {"https://b.example/", "https://c.example/", false},
      {"ftp://b.example/", "ftp://b.example/", true},
      {"ftp://b.example/", "ftp://b.example:21/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_origin(*boost::urls::parse_uri(c.a), *boost::urls::parse_uri(c.b)), c.same) << c.a << " " << c.b;
}

TEST_F(RemoteFetchTest, RedirectChainsAndTheirLimit) {
  // Builds the chain /r1 to /r2 and so on up to /r4 to /r5. Starting at /r2 uses three redirects
  // and reaches the answer; starting at /r1 would need a fourth.
  for (int i = 1; i <= 4; ++i) board_.route("/r" + std::to_string(i), BoardReply::redirect("/r" + std::to_string(i + 1)));
  board_.route("/r5", BoardReply::json(R"({"ok":5})"));
  // Three redirects then the answer: four requests.
  EXPECT_EQ(json(board_.url("/r2")).value, core::Json::parse(R"({"ok":5})"));
  EXPECT_EQ(media(board_.url("/r2")).body, R"({"ok":5})");
  // Four requests from the JSON fetch plus four from the media fetch.
  EXPECT_EQ(board_.requests().size(), 8u);

  const struct {
    bool json;
    std::string error;
  } limits[] = {{true, "503 Remote source exceeded redirect limit"}, {false, "503 Remote media exceeded redirect limit"}};
  for (const auto& l : limits) {
    // Earlier fetches are still in the record, so each case counts from this snapshot.
    const auto before = board_.requests().size();
    EXPECT_EQ(l.json ? json_failure(board_.url("/r1")) : media_failure(board_.url("/r1")), l.error);
    // The requests are /r1 to /r4. The fourth redirect is refused, so /r5 is not asked for.
    EXPECT_EQ(board_.requests().size() - before, 4u);
  }
  // The document road puts the fourth Location to the policy before giving up; the media road
  // stops at its request count. Both resolve it first.
  board_.route("/r4", BoardReply::redirect("http://nowhere.test/x"));
  RemoteFetchOptions no_names;
  // Fails for whatever name it is given. The media case below still gets through all four board_
  // hops with it, so the resolution error on the JSON side belongs to nowhere.test.
  no_names.resolver = [](const std::string&, std::uint16_t) -> std::vector<IpAddress> {
    throw std::runtime_error("no such name");
  };
  EXPECT_EQ(json_failure(board_.url("/r1"), no_names), "503 Could not resolve source host");
  EXPECT_EQ(media_failure(board_.url("/r1"), no_names), "503 Remote media exceeded redirect limit");
  // Routing /r4 again replaces its earlier answer. An unusable scheme is reported as an invalid
  // redirect on both roads, ahead of the limit error that the same hop would otherwise give.
  board_.route("/r4", BoardReply::redirect("ftp://127.0.0.1/x"));
  EXPECT_EQ(json_failure(board_.url("/r1")), "503 Remote redirect was invalid");
  EXPECT_EQ(media_failure(board_.url("/r1")), "503 Remote redirect was invalid");
}

// The chain runs from board_ /start to other_ /dir/x, on to other_ /dir/y and back to board_
// /back: three redirects, just within the limit. The credential is decided anew for each hop, so
// it is left out on the foreign server and sent again once the chain returns.
TEST_F(RemoteFetchTest, CredentialOnlyOnTheSourceOriginAndRelativeLocations) {
  add_credential();
  board_.route("/start", BoardReply::redirect(other_.url("/dir/x")));
  other_.route("/dir/x", BoardReply::redirect("y"));  // relative to the URL that answered
  other_.route("/dir/y", BoardReply::redirect(board_.url("/back")));
  board_.route("/back", BoardReply::json("[]"));
  EXPECT_EQ(json(board_.url("/start")).value, core::Json::array());
  const auto mine = board_.requests();
  const auto theirs = other_.requests();
  // Both sizes are asserted before theirs[1] is indexed; an empty record would also let the loops
  // below pass without checking anything.
  ASSERT_EQ(mine.size(), 2u);
  ASSERT_EQ(theirs.size(), 2u);
  EXPECT_EQ(theirs[1].target, "/dir/y");
  for (const auto& r : mine) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + kRemoteFetchSecret) << r.target;
    EXPECT_EQ(r.header("User-Agent"), "BrindleHub/2.1.0");
  }
  // The same address on another port is another origin.
  for (const auto& r : theirs) EXPECT_FALSE(r.header("Authorization")) << r.target;
}

// Unlike the credential, the Range header goes along on every hop, including the one to the
// foreign server.
TEST_F(RemoteFetchTest, CredentialOnMediaHopsAndRangeValues) {
  add_credential();
  board_.route("/start", BoardReply::redirect(other_.url("/cdn")));
  other_.route("/cdn", BoardReply::redirect(board_.url("/file")));
  BoardReply file = BoardReply::json(std::string(4096, 'a'));
  // Lets the server honour Range. Both ends of bytes=0-1023 are inclusive, so the answer is a 206
  // with 1024 of the 4096 bytes.
  file.ranges = true;
  board_.route("/file", file);
  Drained d = media(board_.url("/start"), "bytes=0-1023");
  EXPECT_EQ(d.status, 206);
  EXPECT_EQ(d.body, std::string(1024, 'a'));
  const auto mine = board_.requests();
  ASSERT_EQ(mine.size(), 2u);
  for (const auto& r : mine) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + kRemoteFetchSecret);
    EXPECT_EQ(r.header("Range"), "bytes=0-1023");
  }
  ASSERT_EQ(other_.requests().size(), 1u);
  EXPECT_FALSE(other_.requests()[0].header("Authorization"));
  EXPECT_EQ(other_.requests()[0].header("Range"), "bytes=0-1023");

  // A range with the wrong case, another unit, no text, non-ASCII bytes or a line break is dropped
  // rather than refused: the request goes out without the header and the whole 4096 bytes come
  // back with status 200.
  for (const std::string dropped : {"Bytes=0-1023", "items=0-5", "", "bytes=0-\xc3\xa9", "bytes=0-1\n"}) {
    Drained full = media(board_.url("/file"), dropped);
    EXPECT_EQ(full.status, 200) << dropped;
    EXPECT_EQ(full.body.size(), 4096u);
    EXPECT_FALSE(board_.requests().back().header("Range")) << dropped;
  }
}

TEST_F(RemoteFetchTest, LocationsThatCannotBeFollowed) {
  BoardReply missing = BoardReply::json("{}", 302);
  board_.route("/missing", missing);
  // A Location with non-ASCII bytes is treated as if the header were absent, hence the "omitted"
  // error expected for this path.
  board_.route("/high", BoardReply::redirect("/caf\xc3\xa9"));
  // 304 falls in the redirect range too, so without a Location it gives the same error as the bare
  // 302.
  board_.route("/not-modified", BoardReply::json("", 304));
  // Points at the real port of other_, so an attempt to follow the redirect would show up in the
  // connection count checked at the end.
  board_.route("/ftp", BoardReply::redirect("ftp://127.0.0.1:" + std::to_string(other_.port()) + "/x"));
  board_.route("/file", BoardReply::redirect("file:///etc/passwd"));
  const struct {
    std::string path, error;
  } cases[] = {
      {"/missing", "503 Remote redirect omitted Location"},
      {"/high", "503 Remote redirect omitted Location"},
      {"/not-modified", "503 Remote redirect omitted Location"},
      {"/ftp", "503 Remote redirect was invalid"},
      {"/file", "503 Remote redirect was invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_failure(board_.url(c.path)), c.error) << c.path;
    EXPECT_EQ(media_failure(board_.url(c.path)), c.error) << c.path;
  }
  EXPECT_EQ(other_.connections(), 0u);
}

TEST_F(RemoteFetchTest, DocumentSizesStatusesAndBodies) {
  const std::size_t limit = kMaxRemoteJsonBytes;
  // Two quotes around limit - 2 characters make a valid JSON document of exactly limit bytes.
  const std::string exact = "\"" + std::string(limit - 2, 'x') + "\"";
  // The trailing space keeps the document valid JSON but makes it limit + 1 bytes, so size is the
  // one reason to refuse it. Sent chunked, it carries no Content-Length, and the limit has to be
  // applied to the bytes as they arrive.
  BoardReply chunked = BoardReply::json(exact + " ");
  chunked.chunked = true;
  board_.route("/exact", BoardReply::json(exact));
  board_.route("/over", BoardReply::json(exact + " "));
  board_.route("/over-chunked", chunked);
  EXPECT_EQ(json(board_.url("/exact")).value.get_ref<const std::string&>().size(), limit - 2);
  EXPECT_EQ(json_failure(board_.url("/over")), "503 Remote response exceeded size limit");
  EXPECT_EQ(json_failure(board_.url("/over-chunked")), "503 Remote response exceeded size limit");

  BoardReply tagged = BoardReply::json("{}");
  tagged.headers.emplace_back("ETag", "\"v1\"");
  board_.route("/tagged", tagged);
  BoardReply odd_tag = BoardReply::json("{}");
  // A tag with non-ASCII bytes is reported as no tag, and the document is still returned.
  odd_tag.headers.emplace_back("ETag", "\"v\xc3\xa9\"");
  board_.route("/odd-tag", odd_tag);
  EXPECT_EQ(json(board_.url("/tagged")).etag, "\"v1\"");
  RemoteJson untagged = json(board_.url("/odd-tag"));
  EXPECT_FALSE(untagged.etag);
  EXPECT_TRUE(untagged.value.is_object());

  BoardReply html = BoardReply::json("<html></html>");
  // Assigning replaces the whole header list, so text/html is the sole Content-Type sent. The
  // media road passes such a body through, which is why its expected error is empty.
  html.headers = {{"Content-Type", "text/html"}};
  board_.route("/html", html);
  board_.route("/gone", BoardReply::json("{}", 404));
  // 599 has no standard reason phrase, so the message carries the placeholder text instead.
  board_.route("/odd", BoardReply::json("{}", 599));
  const struct {
    std::string path, json_error, media_error;
  } cases[] = {
      {"/html", "503 Remote source returned invalid JSON", ""},
      {"/gone", "503 Remote source returned 404 Not Found", "503 Remote media returned 404 Not Found"},
      {"/odd", "503 Remote source returned 599 <unknown status code>", "503 Remote media returned 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_failure(board_.url(c.path)), c.json_error) << c.path;
    EXPECT_EQ(media_failure(board_.url(c.path)), c.media_error) << c.path;
  }

  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::free_loopback_port()) + "/";
  const std::string refused = json_failure(closed);
  // Only the prefix is compared, because the rest is the transport's own wording.
  EXPECT_EQ(refused.rfind("503 Remote source request failed: ", 0), 0u) << refused;
  const std::string media_refused = media_failure(closed);
  EXPECT_EQ(media_refused.rfind("503 ", 0), 0u) << media_refused;
  EXPECT_EQ(media_refused.find("Remote source request failed"), std::string::npos);
}

TEST_F(RemoteFetchTest, MediaSizesStreamsAndLimits) {
  // The first length is exactly 2 GiB, the largest accepted, and the second is one byte more. The
  // third does not fit in 64 bits and must count as too large, not wrap round or be ignored.
  for (const char* length : {"2147483648", "2147483649", "99999999999999999999999"}) {
    BoardReply big = BoardReply::json("abc");
    // Stops the server from adding its own length, so the header set by hand is the one sent. The
    // body is just "abc", so the check at the limit looks at the status and not at a complete
    // body.
    big.declare_length = false;
    big.headers.emplace_back("Content-Length", length);
    board_.route(std::string("/big-") + length, big);
  }
  Drained at_limit = media(board_.url("/big-2147483648"));
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(media_failure(board_.url("/big-2147483649")), "503 Remote media exceeds size limit");
  EXPECT_EQ(media_failure(board_.url("/big-99999999999999999999999")), "503 Remote media exceeds size limit");

  // More than the reader's buffer: the transfer waits for the reader and loses nothing.
  std::string large(5 * 1024 * 1024 + 7, '\0');
  // The pattern repeats every 251 bytes (0, 131, 11, ...), which does not line up with
  // power-of-two buffers, so a lost, doubled or swapped block changes the comparison.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) % 251);
  board_.route("/large", BoardReply::json(large));
  EXPECT_EQ(media(board_.url("/large")).body, large);

  // A byte every 100 ms for twelve seconds: past the shortened whole-request limit, and three times
  // the steady stall limit below.
  const std::string trickled(120, 't');
  BoardReply trickle = BoardReply::json(trickled);
  trickle.piece = 1;
  trickle.piece_delay = 100ms;
  board_.route("/trickle", trickle);
  BoardReply stall = BoardReply::json(std::string(100, 's'));
  // Ten of the hundred bytes are sent and then nothing more.
  stall.stall_after = 10;
  board_.route("/stall", stall);
  RemoteFetchOptions shortened;
  shortened.client.document_timeout = 1s;
  shortened.client.stall_timeout = 1s;
  // The media road is not cut by the whole-request limit, nor by a stall limit that the transfer
  // outlasts while its bytes keep moving: each byte starts that limit afresh. The limit is far above
  // the pauses between the bytes, even on a busy machine.
  RemoteFetchOptions steady = shortened;
  steady.client.stall_timeout = 4s;
  const Drained trickled_through = media(board_.url("/trickle"), std::nullopt, steady);
  EXPECT_EQ(trickled_through.body, trickled)
      << "a media body whose bytes kept moving was cut: " << trickled_through.body_error;
  // The head arrives normally, so status is 200. The one-second silence after the tenth byte then
  // surfaces while the body is drained, in body_error.
  Drained stalled = media(board_.url("/stall"), std::nullopt, shortened);
  EXPECT_EQ(stalled.status, 200);
  EXPECT_EQ(stalled.body_error, "Operation timed out: no data moved for 1000 ms");
  // The document road keeps the whole-request limit.
  const std::string cut = json_failure(board_.url("/trickle"), shortened);
  EXPECT_EQ(cut.rfind("503 ", 0), 0u) << cut;
  // Matches both "Timed out" and "timed out".
  EXPECT_NE(cut.find("imed out"), std::string::npos) << cut;

  RemoteFetchOptions lowered;
  lowered.max_asset_bytes = 2;
  // The trickled body is 120 bytes, well over the lowered limit of 2.
  EXPECT_EQ(media_failure(board_.url("/trickle"), lowered), "503 Remote media exceeds size limit");
  // A malformed URL is the caller's error and gives 400, while the remote failures above give 503.
  EXPECT_EQ(remote_fetch_failure_of([&] { media("not a url"); }), "400 Invalid remote asset URL");
}

// Board.test passes the address policy as a public host although its server runs locally. The
// redirect then leads to a loopback address, which an internet source may not reach.
TEST_F(RemoteFetchTest, InternetSourceRedirectToAPrivateAddress) {
  BoardServer::Options tls;
  tls.tls = true;
  tls.names = {"board.test"};
  BoardServer internet(tls);
  internet.route("/posts.json", BoardReply::redirect(other_.url("/inside")));
  other_.route("/inside", BoardReply::json("{}"));
  source_.allow_local_network = false;
  source_.normalized_base_url = "https://board.test:" + std::to_string(internet.port());
  const auto public_ip = boost::asio::ip::make_address("203.0.114.7");
  RemoteFetchOptions o;
  o.client.ca_file = internet.ca_file();
  // Diverts the connection only: the policy judges the public address from the resolver, while the
  // socket goes to the local TLS server.
  o.client.connect_map[{public_ip, internet.port()}] = {boost::asio::ip::make_address("127.0.0.1"), internet.port()};
  o.resolver = [public_ip](const std::string& host, std::uint16_t) {
    if (host != "board.test") throw std::runtime_error("unknown host");
    return std::vector<IpAddress>{public_ip};
  };
  const std::string url = source_.normalized_base_url + "/posts.json";
  const std::string policy = "403 Internet source resolved to a private or reserved address";
  EXPECT_EQ(json_failure(url, o), policy);
  EXPECT_EQ(media_failure(url, o), policy);
  // One request per road, for the redirect itself. With no connection on other_, the refusal came
  // before any connect.
  EXPECT_EQ(internet.requests().size(), 2u);
  EXPECT_EQ(other_.connections(), 0u);
}

}  // namespace
}  // namespace tessara::online
