#include "online/remote_client.h"

#include <functional>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "core/app_error.h"
#include "core/log.h"
#include "support/board_server.h"

namespace tessara::online {
namespace {

using namespace std::chrono_literals;
using core::AppError;
using testing::BoardReply;
using testing::BoardServer;

const std::string kSecret = "tok-7f3a9c";

// The policy's answer for a URL whose host the test resolves itself.
AcceptedTarget pinned(const std::string& url, const std::vector<std::string>& addresses, bool allow_local = true) {
  auto parsed = boost::urls::parse_uri(url);
  EXPECT_TRUE(parsed) << url;
  Resolver resolver = [addresses](const std::string&, std::uint16_t) {
    std::vector<IpAddress> out;
    for (const auto& a : addresses) out.push_back(boost::asio::ip::make_address(a));
    return out;
  };
  return validate_source_url_blocking(*parsed, allow_local, resolver);
}

RemoteRequest get(const std::string& url) {
  RemoteRequest r;
  r.url = url;
  return r;
}

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const RemoteSendError& e) {
    return e.what();
  } catch (const AppError& e) {
    return e.display();
  }
  return "";
}

class RemoteClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<RemoteClient> client(RemoteClientSettings s = {}) {
    if (s.ca_file.empty()) s.ca_file = https_.ca_file();
    return build_remote_client(std::move(s));
  }
  std::string https_url(const std::string& path) {
    return "https://board.test:" + std::to_string(https_.port()) + path;
  }

  static BoardServer::Options tls_options() {
    BoardServer::Options o;
    o.tls = true;
    o.names = {"board.test"};
    return o;
  }

  core::log::Capture log_;
  BoardServer https_{tls_options()};
};

TEST_F(RemoteClientTest, PinnedNameOverTlsCarriesCredentialAndUserAgent) {
  https_.route("/posts.json", BoardReply::json(R"([{"id":1}])"));
  const std::string url = https_url("/posts.json");
  // "board.test" never reaches a resolver: the client connects to the accepted address.
  const AcceptedTarget target = pinned(url, {"127.0.0.1"});
  struct Case {
    StoredCredential credential;
    std::string header;
    std::string value;
  };
  const std::vector<Case> cases = {
      {{"bearer", kSecret}, "Authorization", "Bearer " + kSecret},
      {{"api_key_header", kSecret}, "x-api-key", kSecret},
      {{"api_key_header", "left\tright"}, "x-api-key", "left\tright"},
  };
  for (const auto& c : cases) {
    RemoteRequest req = get(url);
    remote_auth_headers(req, c.credential);
    const RemoteResponse res = client()->send(req, target, TransferKind::Document);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"([{"id":1}])");
    EXPECT_EQ(res.header("content-type"), "application/json");
    const auto seen = https_.requests().back();
    EXPECT_EQ(seen.header(c.header), c.value) << c.header;
    EXPECT_EQ(seen.header("User-Agent"), "BrindleHub/2.1.0");
  }
  // No credential: nothing added.
  RemoteRequest plain = get(url);
  remote_auth_headers(plain, std::nullopt);
  client()->send(plain, target, TransferKind::Document);
  EXPECT_FALSE(https_.requests().back().header("Authorization"));
  EXPECT_FALSE(https_.requests().back().header("x-api-key"));

  // The trust store is the one given: the system's bundle does not know the test authority.
  RemoteClientSettings system_roots;
  system_roots.ca_file = "/etc/ssl/certs/ca-certificates.crt";
  EXPECT_NE(failure_of([&] { client(system_roots)->send(get(url), target, TransferKind::Document); }), "");
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
}

TEST_F(RemoteClientTest, CredentialsThatCannotGoOnTheWireSendNothing) {
  https_.route("/", BoardReply::json("{}"));
  const std::string url = https_url("/");
  const AcceptedTarget target = pinned(url, {"127.0.0.1"});
  struct Case {
    StoredCredential credential;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"api_key_header", "line\nfeed"}, "Bad request: Credential contains invalid header bytes"},
      {{"api_key_header", std::string("nul\0byte", 8)}, "Bad request: Credential contains invalid header bytes"},
      {{"api_key_header", "del\x7f"}, "Bad request: Credential contains invalid header bytes"},
      {{"basic", kSecret}, "Bad request: Unsupported remote authentication kind"},
      {{"bearer", kSecret + "\r\nX-Injected: 1"}, "failed to parse header value: Authorization holds a control byte"},
  };
  for (const auto& c : cases) {
    const std::string error = failure_of([&] {
      RemoteRequest req = get(url);
      remote_auth_headers(req, c.credential);
      client()->send(req, target, TransferKind::Document);
    });
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(error.find(kSecret), std::string::npos);
  }
  EXPECT_EQ(https_.connections(), 0u);
}

TEST_F(RemoteClientTest, RedirectsComeBackUnchanged) {
  https_.route("/old", BoardReply::redirect("/new", 301));
  https_.route("/new", BoardReply::json("{}"));
  const std::string url = https_url("/old");
  const RemoteResponse res = client()->send(get(url), pinned(url, {"127.0.0.1"}), TransferKind::Document);
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.header("Location"), "/new");
  ASSERT_EQ(https_.requests().size(), 1u);
}

TEST_F(RemoteClientTest, OnlyHttpAndOnlyTheAcceptedAddressAndPort) {
  BoardServer plain;
  plain.route("/", BoardReply::json("{}"));
  // The policy lets an ftp URL through (it knows ftp's port); the client never fetches it.
  const std::string ftp = "ftp://127.0.0.1:" + std::to_string(plain.port()) + "/";
  EXPECT_NE(failure_of([&] { client()->send(get(ftp), pinned(ftp, {}), TransferKind::Document); }), "");
  // A URL on another port than the checked one: the socket is refused before it connects.
  const AcceptedTarget target = pinned("http://localhost:" + std::to_string(https_.port()) + "/", {"127.0.0.1"});
  const std::string elsewhere = "http://localhost:" + std::to_string(plain.port()) + "/";
  EXPECT_EQ(failure_of([&] { client()->send(get(elsewhere), target, TransferKind::Document); }),
            "Refused to connect to an address the source policy did not accept");
  EXPECT_EQ(plain.connections(), 0u);

  // Plain http to the accepted address works.
  const std::string ok = "http://127.0.0.1:" + std::to_string(plain.port()) + "/";
  EXPECT_EQ(client()->send(get(ok), pinned(ok, {}), TransferKind::Document).status, 200);
}

TEST_F(RemoteClientTest, ConnectMapSendsAPinnedPublicAddressToTheFixture) {
  https_.route("/x", BoardReply::json(R"({"ok":true})"));
  const std::string url = https_url("/x");
  const AcceptedTarget target = pinned(url, {"203.0.114.7"}, false);
  RemoteClientSettings s;
  s.connect_map[{boost::asio::ip::make_address("203.0.114.7"), https_.port()}] = {
      boost::asio::ip::make_address("127.0.0.1"), https_.port()};
  EXPECT_EQ(client(s)->send(get(url), target, TransferKind::Document).body, R"({"ok":true})");
}

// A steady trickle: a byte every 100 ms for twelve seconds, three times the steady stall limit.
constexpr std::size_t kTrickleBytes = 120;
constexpr auto kTricklePause = 100ms;
// Far above the pauses between the trickle's bytes even on a busy machine, far below its length: a
// media transfer under it finishes only if every byte that moves starts the stall limit afresh.
constexpr auto kSteadyStallLimit = 4s;

TEST_F(RemoteClientTest, DocumentLimitCutsSlowBodiesMediaOnlyStalledOnes) {
  const std::string trickled(kTrickleBytes, 'x');
  BoardReply trickle = BoardReply::json(trickled);
  trickle.piece = 1;
  trickle.piece_delay = kTricklePause;
  https_.route("/trickle", trickle);
  BoardReply stall = BoardReply::json(std::string(100, 'y'));
  stall.stall_after = 10;
  https_.route("/stall", stall);
  BoardReply slow_head = BoardReply::json("{}");
  slow_head.head_delay = 3s;
  https_.route("/slow-head", slow_head);

  RemoteClientSettings s;
  s.document_timeout = 1s;
  s.stall_timeout = 1s;
  auto c = client(s);
  // For the media transfers that must finish: the same whole-request limit, which the trickle outlasts,
  // and a stall limit that the trickle outlasts too but that no pause between its bytes reaches.
  RemoteClientSettings steady_settings = s;
  steady_settings.stall_timeout = kSteadyStallLimit;
  auto steady = client(steady_settings);
  auto send = [&](const std::string& path, TransferKind kind) {
    const std::string url = https_url(path);
    return c->send(get(url), pinned(url, {"127.0.0.1"}), kind);
  };

  try {
    send("/trickle", TransferKind::Document);
    FAIL() << "a document past its whole-request limit completed";
  } catch (const RemoteSendError& e) {
    EXPECT_FALSE(e.before_status());
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  try {
    send("/slow-head", TransferKind::Document);
    FAIL();
  } catch (const RemoteSendError& e) {
    EXPECT_TRUE(e.before_status());
  }
  const std::string trickle_url = https_url("/trickle");
  std::string steady_body;
  const std::string steady_error = failure_of([&] {
    steady_body = steady->send(get(trickle_url), pinned(trickle_url, {"127.0.0.1"}), TransferKind::Media).body;
  });
  EXPECT_EQ(steady_error, "") << "a media body whose bytes kept moving was cut";
  EXPECT_EQ(steady_body, trickled);
  try {
    send("/stall", TransferKind::Media);
    FAIL() << "a stalled media body completed";
  } catch (const RemoteSendError& e) {
    EXPECT_EQ(std::string(e.what()), "Operation timed out: no data moved for 1000 ms");
  }

  // A sink sees the pieces, and its refusal ends the transfer with its own error.
  std::string got;
  EXPECT_EQ(failure_of([&] {
              const std::string url = https_url("/trickle");
              steady->send(get(url), pinned(url, {"127.0.0.1"}), TransferKind::Media, [&](std::string_view piece) {
                got.append(piece);
                if (got.size() >= 3) throw AppError::service_unavailable("Remote response exceeded size limit");
              });
            }),
            "Service unavailable: Remote response exceeded size limit");
  EXPECT_EQ(got, "xxx");
}

}  // namespace
}  // namespace tessara::online

namespace tessara::online {
namespace {

// The io-driven send: one io thread carries several transfers at once, and the limits hold.
TEST_F(RemoteClientTest, AsyncSendsShareOneIoThread) {
  std::promise<void> second_arrived;
  auto arrived = second_arrived.get_future().share();
  https_.route("/first", [arrived](const testing::BoardRequest&) {
    // Answers only once the second request is in: a send that held the only io thread would
    // never let the second one start.
    if (arrived.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return BoardReply::json("{}", 500);
    return BoardReply::json(R"({"n":1})");
  });
  https_.route("/second", [&second_arrived](const testing::BoardRequest&) {
    second_arrived.set_value();
    return BoardReply::json(R"({"n":2})");
  });
  const std::string trickled(kTrickleBytes, 'x');
  BoardReply trickle = BoardReply::json(trickled);
  trickle.piece = 1;
  trickle.piece_delay = kTricklePause;
  https_.route("/trickle", trickle);
  BoardReply stall = BoardReply::json(std::string(100, 'y'));
  stall.stall_after = 10;
  https_.route("/stall", stall);

  RemoteClientSettings s;
  s.document_timeout = 1s;
  s.stall_timeout = 1s;
  auto c = client(s);
  // The documents that must finish get limits a busy machine cannot reach.
  RemoteClientSettings patient_settings;
  patient_settings.document_timeout = 2min;
  patient_settings.stall_timeout = 2min;
  auto patient = client(patient_settings);
  // The media trickle outlasts both the whole-request limit and this stall limit, and no pause
  // between its bytes comes near the stall limit.
  RemoteClientSettings steady_settings = s;
  steady_settings.stall_timeout = kSteadyStallLimit;
  auto steady = client(steady_settings);
  boost::asio::io_context io;  // one thread: this one
  std::vector<RemoteResponse> answers(2);
  std::vector<std::string> errors(4);
  auto fetch = [&](const RemoteClient& via, std::string path, TransferKind kind, RemoteResponse* out,
                   std::string* error) -> boost::asio::awaitable<void> {
    const std::string url = https_url(path);
    const AcceptedTarget target = pinned(url, {"127.0.0.1"});
    RemoteRequest req = get(url);
    remote_auth_headers(req, StoredCredential{"bearer", kSecret});
    try {
      RemoteResponse r = co_await via.send_async(req, target, kind);
      if (out) *out = std::move(r);
    } catch (const RemoteSendError& e) {
      *error = e.what();
    }
  };
  auto spawn = [&](const RemoteClient& via, std::string path, TransferKind kind, RemoteResponse* out,
                   std::string* error) {
    boost::asio::co_spawn(io, fetch(via, std::move(path), kind, out, error), boost::asio::detached);
  };
  spawn(*patient, "/first", TransferKind::Document, &answers[0], &errors[0]);
  spawn(*patient, "/second", TransferKind::Document, &answers[1], &errors[1]);
  RemoteResponse media;
  spawn(*steady, "/trickle", TransferKind::Media, &media, &errors[2]);
  std::string document_error, stall_error;
  spawn(*c, "/trickle", TransferKind::Document, nullptr, &document_error);
  spawn(*c, "/stall", TransferKind::Media, nullptr, &stall_error);
  io.run();

  EXPECT_EQ(answers[0].body, R"({"n":1})") << errors[0];
  EXPECT_EQ(answers[1].body, R"({"n":2})") << errors[1];
  EXPECT_EQ(media.body, trickled) << "a media body whose bytes kept moving was cut: " << errors[2];
  EXPECT_NE(document_error.find("timed out"), std::string::npos) << document_error;
  EXPECT_EQ(stall_error, "Operation timed out: no data moved for 1000 ms");
  EXPECT_EQ(https_.requests().front().header("Authorization"), "Bearer " + kSecret);
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
}

}  // namespace
}  // namespace tessara::online

namespace tessara::online {
namespace {

// What later callers rely on from the client and the board fixture together: chunked bodies,
// byte ranges, request bodies and the multipart reader.
TEST_F(RemoteClientTest, ChunkedRangesAndMultipartBodies) {
  BoardReply chunked = BoardReply::json(std::string(1000, 'c'));
  chunked.chunked = true;
  chunked.piece = 300;
  https_.route("/chunked", chunked);
  BoardReply media;
  media.body = "0123456789";
  media.ranges = true;
  https_.route("/media", media);
  https_.route("/upload", [](const testing::BoardRequest& req) {
    const auto parts = testing::parse_multipart(req);
    std::string out;
    for (const auto& p : parts)
      out += p.name + "|" + p.filename.value_or("-") + "|" + p.content_type.value_or("-") + "|" + p.body + ";";
    return BoardReply::json(out);
  });
  auto c = client();
  auto send = [&](RemoteRequest req) {
    const AcceptedTarget target = pinned(req.url, {"127.0.0.1"});
    return c->send(req, target, TransferKind::Media);
  };

  EXPECT_EQ(send(get(https_url("/chunked"))).body, std::string(1000, 'c'));

  RemoteRequest range = get(https_url("/media"));
  range.headers.push_back({"Range", "bytes=2-5"});
  const RemoteResponse partial = send(range);
  EXPECT_EQ(partial.status, 206);
  EXPECT_EQ(partial.body, "2345");
  EXPECT_EQ(partial.header("Content-Range"), "bytes 2-5/10");

  RemoteRequest upload = get(https_url("/upload"));
  upload.method = "POST";
  upload.headers.push_back({"Content-Type", "multipart/form-data; boundary=XyZ"});
  upload.body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nA sky\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n"
      "\x89PNG\r\n--XyZ--\r\n";
  EXPECT_EQ(send(upload).body, "title|-|-|A sky;file|a.png|image/png|\x89PNG;");
  EXPECT_EQ(https_.requests().back().method, "POST");
}

}  // namespace
}  // namespace tessara::online
