// The studio, its WebSocket and finished outputs forwarded to a recording stand-in for the
// creation add-on, through the real listener and access-control layer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/log.h"
#include "create_server.h"
#include "support/test_env.h"

namespace tessara::routes::create::testing {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// Every test starts with a fresh CreateServer, so headers, answers and recorded exchanges never
// leak from one test to the next. Within a test they last: a header given to set_header goes out
// with each later request until it is set again, which several tests below rely on.
class StudioProxy : public ::testing::Test {
 protected:
  // A request that must reach the add-on: the exchange it made.
  AddonExchange forwarded(const std::string& method, const std::string& target, const std::string& body = {},
                          std::optional<std::string> content_type = std::nullopt) {
    // The count taken first makes the later check exact: before + 1 fails when the request never
    // arrived and also when it was sent twice.
    const std::size_t before = fx_.addon().count();
    Reply r = fx_.server().request(method, target, body, std::move(content_type));
    // The checks here have to be EXPECT, since gtest's fatal ASSERT macros cannot be used in a
    // function that returns a value.
    EXPECT_EQ(r.status, 200u) << target << " " << r.body;
    const auto seen = fx_.addon().seen();
    EXPECT_EQ(seen.size(), before + 1) << target;
    // A failed EXPECT does not stop the helper, and back() on an empty vector is undefined, so a
    // request that never arrived yields an empty exchange.
    return seen.empty() ? AddonExchange{} : seen.back();
  }
  // A request refused before the add-on is asked: "{status} {detail}".
  std::string refused(const std::string& method, const std::string& target) {
    // An unchanged count is what proves the refusal came from the proxy itself. Status and detail
    // are joined so that a caller checks both with one comparison.
    const std::size_t before = fx_.addon().count();
    Reply r = fx_.server().request(method, target);
    EXPECT_EQ(fx_.addon().count(), before) << target;
    return std::to_string(r.status) + " " + r.detail();
  }

  CreateServer fx_;
};

TEST_F(StudioProxy, IdentifiersAreCheckedBeforeTheAddonIsAsked) {
  // 128 characters is the longest identifier accepted, and the 129 in the list below is the first
  // length refused. The output id "o-1_x" shows that dashes and underscores are allowed too.
  const std::string longest(128, 'a');
  EXPECT_EQ(forwarded("GET", "/api/create/studio/" + longest + "/").target, "/studio/" + longest + "/");
  EXPECT_EQ(forwarded("GET", "/api/create/output/" + longest + "/o-1_x").target,
            "/create/sessions/" + longest + "/outputs/o-1_x");
  EXPECT_EQ(forwarded("GET", "/api/create/output/s/" + longest).target, "/create/sessions/s/outputs/" + longest);

  // "%41" and "a%2Fb" would decode to "A" and "a/b". Both are refused, so the check works on the
  // text as sent and a percent sign is never a valid character. The empty id produces an address
  // with two slashes in a row, which must still reach the route and get its 400.
  for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("."), std::string("%41"),
                                 std::string("a.b"), std::string("a%2Fb")}) {
    SCOPED_TRACE("id '" + bad + "'");
    EXPECT_EQ(refused("GET", "/api/create/studio/" + bad + "/"), "400 Invalid studio capability");
    EXPECT_EQ(refused("POST", "/api/create/studio/" + bad + "/prompt"), "400 Invalid studio capability");
    EXPECT_EQ(refused("GET", "/api/create/output/" + bad + "/out"), "400 Invalid generation output");
    // Session and output id are each tested with a valid partner, so a check on just one of the
    // two would fail here.
    EXPECT_EQ(refused("GET", "/api/create/output/sess/" + bad), "400 Invalid generation output");
  }
}

TEST_F(StudioProxy, AddressesKeepTheQueryAndTheRestAsSent) {
  // Only the leading "/api/create" is dropped; the rest must arrive byte for byte, even a lone "?"
  // with no query behind it. The "ws/" and "WS" rows are ordinary pages: just the exact lower-case
  // "ws" is the socket address, which would refuse a plain GET.
  const struct {
    std::string target, arrives;
  } cases[] = {
      {"/api/create/studio/s1/", "/studio/s1/"},
      {"/api/create/studio/s1/?a=1&b=%20c", "/studio/s1/?a=1&b=%20c"},
      {"/api/create/studio/s1/?", "/studio/s1/?"},
      {"/api/create/studio/s1/scripts/app.js?v=2", "/studio/s1/scripts/app.js?v=2"},
      {"/api/create/studio/s1/ws/", "/studio/s1/ws/"},
      {"/api/create/studio/s1/WS", "/studio/s1/WS"},
      {"/api/create/studio/s1/a%20b/%2E%2E/x", "/studio/s1/a%20b/%2E%2E/x"},
      // Dot segments stay: the add-on's studio gateway sees them and refuses to climb.
      {"/api/create/studio/s1/../../create/config", "/studio/s1/../../create/config"},
      {"/api/create/studio/s1/./..//..", "/studio/s1/./..//.."},
  };
  for (const auto& c : cases) EXPECT_EQ(forwarded("GET", c.target).target, c.arrives) << c.target;

  // A PUT with a body shows that method, body and content type travel along with the address and
  // its query.
  const AddonExchange post =
      forwarded("PUT", "/api/create/studio/s1/upload/image?overwrite=true", "png bytes", "application/octet-stream");
  EXPECT_EQ(post.method, "PUT");
  EXPECT_EQ(post.body, "png bytes");
  EXPECT_EQ(post.header("content-type"), "application/octet-stream");
}

TEST_F(StudioProxy, SendsThePlainPrefixUnlessTheRemoteOneOfTheSameSession) {
  // The caller's prefix is kept only if it equals "/remote" plus the plain prefix of the session
  // in the address. The s2 row has the right form but the wrong session, and the last two start
  // correctly but go on, so the whole value must match and not just its beginning.
  const struct {
    std::string sent, expected;
  } cases[] = {
      {"", "/api/create/studio/s1/"},
      {"/remote/api/create/studio/s1/", "/remote/api/create/studio/s1/"},
      {"/remote/api/create/studio/s2/", "/api/create/studio/s1/"},
      {"/api/create/studio/other/", "/api/create/studio/s1/"},
      {"/remote/api/create/studio/s1/x", "/api/create/studio/s1/"},
      {"/remote/api/create/studio/s1/\xC3\xA9", "/api/create/studio/s1/"},
  };
  for (const auto& c : cases) {
    fx_.server().set_header("x-bhz-studio-prefix", c.sent);
    EXPECT_EQ(forwarded("GET", "/api/create/studio/s1/index.html").header("x-bhz-studio-prefix"), c.expected) << c.sent;
  }
}

TEST_F(StudioProxy, PassesOnlyTheListedHeadersEachWay) {
  // The answer mixes three kinds of header: ones that pass unchanged, ones that are dropped, and
  // ones the proxy replaces with its own value.
  fx_.answer({200,
              {{"Content-Type", "text/html"},
               {"Content-Disposition", "inline"},
               {"Set-Cookie", "sid=1"},
               {"Access-Control-Allow-Origin", "*"},
               {"Cache-Control", "max-age=600"},
               {"Referrer-Policy", "unsafe-url"},
               {"X-Content-Type-Options", "sniff"},
               {"X-Studio", "1"}},
              "<html></html>"});
  auto& server = fx_.server();
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{{"Accept", "text/html"},
                                                                                    {"Range", "bytes=0-3"},
                                                                                    {"Cookie", "session=1"},
                                                                                    {"Authorization", "Bearer local"},
                                                                                    {"Host", "localhost"},
                                                                                    {"User-Agent", "browser/1"},
                                                                                    {"X-Forwarded-For", "10.0.0.1"}})
    server.set_header(name, value);
  Reply r = server.request("POST", "/api/create/studio/s1/page", "{}", "application/json");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, "<html></html>");
  EXPECT_EQ(r.header("content-type"), "text/html");
  EXPECT_EQ(r.header("content-disposition"), "inline");
  // "<html></html>" is 6 + 7 = 13 bytes.
  EXPECT_EQ(r.header("content-length"), "13");
  // The add-on sent other values for this and the next two headers, so these can only come from
  // the proxy. Copying the add-on's headers over them would fail here.
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  for (const char* gone : {"set-cookie", "access-control-allow-origin", "x-studio"})
    EXPECT_FALSE(r.header(gone)) << gone;

  const AddonExchange sent = fx_.addon().seen().back();
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("accept"), "text/html");
  EXPECT_EQ(sent.header("range"), "bytes=0-3");
  // The host is the add-on's own address, not the "localhost" that the caller sent.
  EXPECT_EQ(sent.header("host"), "127.0.0.1:" + std::to_string(fx_.addon().port()));
  std::vector<std::string> names;
  for (const auto& h : sent.headers) names.push_back(h.first);
  // The complete list is compared, in order, so a header that is newly let through fails the test
  // even if nobody thought to name it. Cookie, Authorization, User-Agent and X-Forwarded-For must
  // all be missing.
  EXPECT_EQ(names, (std::vector<std::string>{"host", "x-bhz-studio-prefix", "content-type", "accept", "range",
                                             "content-length"}));
}

// A GET without a body takes its own connection to the add-on; it carries the same headers each
// way as the other requests.
TEST_F(StudioProxy, PlainReadsPassTheSameHeadersEachWay) {
  fx_.answer({200,
              {{"Content-Type", "application/json"},
               {"Set-Cookie", "sid=1"},
               {"Access-Control-Allow-Origin", "*"},
               {"Cache-Control", "max-age=600"},
               {"X-Studio", "1"}},
              R"({"system":{}})"});
  auto& server = fx_.server();
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{{"Accept", "application/json"},
                                                                                    {"Range", "bytes=0-3"},
                                                                                    {"Cookie", "session=1"},
                                                                                    {"Authorization", "Bearer local"},
                                                                                    {"User-Agent", "browser/1"}})
    server.set_header(name, value);
  Reply r = server.get("/api/create/studio/s1/system_stats?x=1");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"system":{}})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The JSON text {"system":{}} is 13 bytes long.
  EXPECT_EQ(r.header("content-length"), "13");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  for (const char* gone : {"set-cookie", "access-control-allow-origin", "x-studio"}) EXPECT_FALSE(r.header(gone)) << gone;

  const AddonExchange sent = fx_.addon().seen().back();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/studio/s1/system_stats?x=1");
  EXPECT_EQ(sent.header("host"), "127.0.0.1:" + std::to_string(fx_.addon().port()));
  // The caller sent no prefix of its own, so the plain one is filled in.
  EXPECT_EQ(sent.header("x-bhz-studio-prefix"), "/api/create/studio/s1/");
  EXPECT_EQ(sent.header("accept"), "application/json");
  EXPECT_EQ(sent.header("range"), "bytes=0-3");
  std::vector<std::string> names;
  for (const auto& h : sent.headers) names.push_back(h.first);
  // Unlike the POST above, a read without a body carries neither a content type nor a content
  // length.
  EXPECT_EQ(names, (std::vector<std::string>{"host", "x-bhz-studio-prefix", "accept", "range"}));
}

TEST_F(StudioProxy, OutputsPassRangesAndRedirectsAreAnswersNotFollowed) {
  // The body is the four bytes that "bytes 0-3/10" announces: the escape \x89 ends before "P",
  // which is not a hex digit.
  fx_.answer(
      {206, {{"Content-Type", "image/png"}, {"Content-Range", "bytes 0-3/10"}, {"Accept-Ranges", "bytes"}}, "\x89PNG"});
  fx_.server().set_header("Range", "bytes=0-3");
  fx_.server().set_header("Cookie", "a=b");
  Reply r = fx_.server().get("/api/create/output/s1/o1");
  EXPECT_EQ(r.status, 206u);
  EXPECT_EQ(r.body, "\x89PNG");
  EXPECT_EQ(r.header("content-range"), "bytes 0-3/10");
  EXPECT_EQ(r.header("accept-ranges"), "bytes");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  const AddonExchange sent = fx_.addon().seen().back();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.header("range"), "bytes=0-3");
  EXPECT_FALSE(sent.header("cookie"));
  // The prefix header belongs to studio pages; output requests go out without it.
  EXPECT_FALSE(sent.header("x-bhz-studio-prefix"));

  // The range set above would otherwise stay in force for the next request.
  fx_.server().set_header("Range", "");
  fx_.answer({302, {{"Location", "/create/config"}}, ""});
  const std::size_t before = fx_.addon().count();
  r = fx_.server().get("/api/create/studio/s1/moved");
  EXPECT_EQ(r.status, 302u);
  EXPECT_FALSE(r.header("location"));
  // Following the redirect would have made a second exchange. The browser gets the bare 302,
  // without the add-on's Location.
  EXPECT_EQ(fx_.addon().count(), before + 1);
}

TEST_F(StudioProxy, UploadsUpTo32MiBAreForwarded) {
  // 32 * 1024 * 1024 = 33,554,432 bytes, and the limit itself is still accepted.
  const std::string limit(33'554'432, 'x');
  EXPECT_EQ(forwarded("POST", "/api/create/studio/s1/upload/image", limit, "application/octet-stream").body.size(),
            limit.size());
  // One byte more is refused before anything is sent on. The count is compared by hand because
  // refused() cannot carry a body.
  const std::size_t before = fx_.addon().count();
  Reply r = fx_.server().request("POST", "/api/create/studio/s1/upload/image", limit + "x", "application/octet-stream");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.detail(), "Studio upload is too large");
  EXPECT_EQ(fx_.addon().count(), before);
}

TEST_F(StudioProxy, AnAddonThatIsStoppedOrUnreachableIsA503) {
  // Stopped and unreachable are separate cases with separate texts: here the add-on is known not
  // to run, so no connection is attempted.
  fx_.set_running(false);
  for (const char* target : {"/api/create/studio/s1/", "/api/create/studio/s1/page", "/api/create/output/s1/o1"})
    EXPECT_EQ(refused("GET", target), "503 Brindle Create is not running") << target;

  fx_.set_running(true);
  // Now the add-on counts as running but does not answer at its port. Outputs report this with a
  // text of their own.
  fx_.set_addon_port(closed_port());
  EXPECT_EQ(refused("GET", "/api/create/studio/s1/"), "503 Could not reach Brindle Create");
  EXPECT_EQ(refused("POST", "/api/create/studio/s1/prompt"), "503 Could not reach Brindle Create");
  EXPECT_EQ(refused("GET", "/api/create/output/s1/o1"), "503 Could not load generation output");
}

// The browser's side of the studio socket.
struct StudioSocket {
  // The stream is built on this context, so the context must be declared first: members are built
  // in this order and destroyed in reverse.
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  websocket::response_type answer;
  boost::system::error_code ec;

  StudioSocket(std::uint16_t port, const std::string& target) {
    // A failed connect throws, as no error code is passed to it. A refused handshake is stored in
    // ec instead, so that a test can look at it together with the answer.
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws.handshake(answer, "127.0.0.1", target, ec);
  }
};

TEST_F(StudioProxy, TheStudioSocketIsRelayedToTheSessionsSocket) {
  // The id is distinctive enough to be searched for in the log at the end, and it also uses
  // capitals, digits, a dash and an underscore.
  const std::string session = "Sx0_-session-9";
  const auto log_dir = fx_.server().temp() / "logs";
  // Logging to a file starts before the first request, so that everything said about this session
  // is caught.
  core::log::init_file(log_dir);
  {
    StudioSocket socket(fx_.server().port(), "/api/create/studio/" + session + "/ws?clientId=c-1");
    ASSERT_FALSE(socket.ec) << socket.ec.message();
    EXPECT_EQ(socket.answer.result_int(), 101);
    // The record is read straight after the handshake without waiting, so the relay must have
    // reached the add-on before it answers the browser.
    const AddonExchange up = fx_.addon().seen().back();
    EXPECT_TRUE(up.websocket);
    EXPECT_EQ(up.target, "/studio/" + session + "/ws?clientId=c-1");
    EXPECT_EQ(up.header("x-bhz-studio-prefix"), "/api/create/studio/" + session + "/");
    socket.ws.text(true);
    // The temporary string lives until the end of the statement, which is long enough because
    // write() is synchronous.
    socket.ws.write(boost::asio::buffer(std::string("{\"type\":\"hello\"}")));
    beast::flat_buffer got;
    socket.ws.read(got);
    // The message has made the full round trip, so both directions of the relay work.
    EXPECT_EQ(beast::buffers_to_string(got.data()), "{\"type\":\"hello\"}");
    socket.ws.close(websocket::close_code::normal);
  }

  // A plain GET of "ws" is refused; an upgrade anywhere else is an ordinary request.
  EXPECT_EQ(refused("GET", "/api/create/studio/" + session + "/ws"), "400 Expected a WebSocket upgrade");
  // These four headers stay set for the rest of the test. The GETs of "ws" further down count as
  // upgrades because of them.
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"Connection", "Upgrade"},
                                                        {"Upgrade", "websocket"},
                                                        {"Sec-WebSocket-Version", "13"},
                                                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}})
    fx_.server().set_header(name, value);
  for (const std::string rest : {"", "ws/"}) {
    const AddonExchange plain = forwarded("GET", "/api/create/studio/" + session + "/" + rest);
    EXPECT_FALSE(plain.websocket) << rest;
    EXPECT_FALSE(plain.header("upgrade")) << rest;
  }

  // The add-on's refusal of an unknown session reaches the browser as its status, with no body.
  fx_.addon().refuse_websocket(403);
  Reply r = fx_.server().get("/api/create/studio/" + session + "/ws");
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, "");
  // A failed connection for an upgrade gives 502 with a plain body, where ordinary studio requests
  // give a 503 with a detail.
  fx_.set_addon_port(closed_port());
  r = fx_.server().get("/api/create/studio/" + session + "/ws");
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.body, "Creation connection unavailable");
  // The port is still closed, yet the answer is the 503, so the running state is checked before a
  // connection is tried.
  fx_.set_running(false);
  EXPECT_EQ(refused("GET", "/api/create/studio/" + session + "/ws"), "503 Brindle Create is not running");

  // The log is closed before it is read, so the files are complete.
  core::log::close_file();
  std::string logged;
  for (const auto& entry : std::filesystem::directory_iterator(log_dir)) logged += tessara::testing::read_file(entry);
  // Knowing the session id is enough to use the studio, so it must not show up in a log line,
  // neither for the relayed socket nor for the refusals and failed connections above.
  EXPECT_EQ(logged.find(session), std::string::npos) << logged;
}

}  // namespace
}  // namespace tessara::routes::create::testing
