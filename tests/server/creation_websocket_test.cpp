// The studio WebSocket through "/remote": a real Beast client on one side, a loopback Beast upstream
// (echo, refusal or silence) on the other.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <openssl/ssl.h>

#include "core/log.h"
#include "server/remote_server_proxy.h"
#include "server_fixture.h"
#include "services/net/remote_proxy.h"
#include "support/test_env.h"
#include "support/test_pki.h"

namespace tessara::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// A studio controller stand-in: echoes messages ("close-me" closes with 4000, "big" answers 20 MiB,
// "huge" one byte more than the relay takes from it, "ping-me" pings first, "split-ping" answers in
// two frames with a ping between them), refuses the handshake with 401, or never answers it.
class Upstream {
 public:
  enum class Mode { Echo, Refuse, Silent };
  // What the connections left behind. The strings come from the latest upgrade request and are
  // overwritten by the next one, while `pings`, `pongs`, `closed` and `largest` carry on across
  // connections.
  struct Seen {
    std::string target, authorization, prefix, protocol, cookie, origin;
    std::vector<std::string> pings, pongs;
    bool closed = false;
    // Bytes of the longest message read whole. A message whose read fails never counts, so 0 means
    // that none arrived complete.
    std::size_t largest = 0;
  };

  // With `tls`, the upstream speaks TLS with a certificate for 127.0.0.1 that `tls` signed.
  explicit Upstream(Mode mode, const tessara::testing::TestAuthority* tls = nullptr)
      : mode_(mode), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    if (tls) {
      auto native = tls->server_context("IP:127.0.0.1");
      // The asio context frees the handle it is given, so it needs a reference of its own beside
      // the one `native` holds; without it the same SSL_CTX would be released twice.
      SSL_CTX_up_ref(static_cast<SSL_CTX*>(native.get()));
      tls_.emplace(static_cast<SSL_CTX*>(native.get()));
    }
    // Started in the body, not in the initialiser list: the thread uses `stop_`, `mu_`, `fds_` and
    // `threads_`, which are declared after it and exist only once all members have been
    // initialised.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. `stop_` is set before the waking connection so that the accept loop sees
  // it, and the accept thread is joined before `fds_` and `threads_` are walked, so that neither
  // can still grow. Shutting the sockets down makes reads that are still blocked return, which
  // lets the last joins end.
  ~Upstream() {
    stop_ = true;
    {
      // Wakes the blocking accept.
      boost::asio::io_context io;
      tcp::socket s(io);
      // The error is dropped: a destructor must not throw.
      boost::system::error_code ec;
      s.connect(acceptor_.local_endpoint(), ec);
    }
    accept_thread_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without `mu_`: a serving thread takes that lock on its way out to set `closed`, so
    // holding it here would deadlock. Nothing else touches `threads_` once the accept thread has
    // ended.
    for (auto& t : threads_) t.join();
  }

  // The acceptor binds to port 0, so the system picks a free port and the number has to be read
  // back from it.
  std::string base_url() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(acceptor_.local_endpoint().port());
  }
  // Counts accepted TCP connections, before any TLS or HTTP. A client that gives up during the TLS
  // handshake is therefore counted, though it leaves nothing in `seen()`.
  int connections() const { return connections_; }
  // A copy taken under the lock, because the serving threads may write while a test polls.
  Seen seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void accept_loop() {
    while (true) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      // Checked after the accept, so the destructor's waking connection is neither counted nor
      // served.
      if (stop_ || ec) return;
      ++connections_;
      std::lock_guard lock(mu_);
      // The handle must be taken before the socket is moved into the thread's lambda; a moved-from
      // socket no longer has one.
      fds_.push_back(s.native_handle());
      threads_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket s) {
    boost::system::error_code ec;
    if (mode_ == Mode::Silent) {
      char c;
      s.read_some(boost::asio::buffer(&c, 1), ec);  // until the peer or the test ends it
      return;
    }
    // Plain and TLS connections share `speak`, which takes the stream by value and so owns the
    // socket until it returns.
    if (!tls_) return speak(std::move(s));
    boost::asio::ssl::stream<tcp::socket> secure(std::move(s), *tls_);
    secure.handshake(boost::asio::ssl::stream_base::server, ec);
    if (!ec) speak(std::move(secure));
  }

  // Reads the upgrade request as ordinary HTTP before any WebSocket stream exists. That lets it
  // record the headers and, when refusing, answer with a plain response; otherwise the parsed
  // request is handed to `ws.accept`.
  template <class Stream>
  void speak(Stream s) {
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    http::read(s, buffer, req, ec);
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      // Copied into strings because the views die with `req`. A header that is absent reads as an
      // empty string, which is how the tests tell that the relay did not send it.
      seen_.target = std::string(req.target());
      seen_.authorization = std::string(req[http::field::authorization]);
      seen_.prefix = std::string(req["x-bhz-studio-prefix"]);
      seen_.protocol = std::string(req[http::field::sec_websocket_protocol]);
      seen_.cookie = std::string(req[http::field::cookie]);
      seen_.origin = std::string(req[http::field::origin]);
    }
    if (mode_ == Mode::Refuse) {
      http::response<http::string_body> res{http::status::unauthorized, 11};
      res.body() = "no";
      res.prepare_payload();
      http::write(s, res, ec);
      return;
    }
    websocket::stream<Stream> ws(std::move(s));
    ws.read_message_max(64 * 1024 * 1024);
    ws.write_buffer_bytes(1024 * 1024);  // frames of 1 MiB: a big message arrives in a few
    // Beast calls this from inside `ws.read`, on the serving thread, and answers pings by itself.
    // Since the callback takes `mu_`, the read below must not be made with that lock held.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      std::lock_guard lock(mu_);
      if (kind == websocket::frame_type::ping) seen_.pings.emplace_back(payload);
      if (kind == websocket::frame_type::pong) seen_.pongs.emplace_back(payload);
    });
    ws.accept(req, ec);
    if (ec) return;
    while (true) {
      // A new buffer for each message: `ws.read` appends, so a reused one would still hold the
      // previous message.
      beast::flat_buffer msg;
      ws.read(msg, ec);
      // Leaves the loop instead of returning, so that `closed` is set below. A refused or failed
      // handshake returns earlier and leaves it false.
      if (ec) break;
      const std::string text = beast::buffers_to_string(msg.data());
      {
        std::lock_guard lock(mu_);
        seen_.largest = std::max(seen_.largest, text.size());
      }
      if (ws.got_text() && text == "close-me") {
        websocket::close_reason why;
        why.code = 4000;
        why.reason = "bye";
        ws.close(why, ec);
        break;
      }
      // No `continue` here: the text is echoed after the ping, so a browser that has read
      // "ping-me" has already been past the ping.
      if (ws.got_text() && text == "ping-me") ws.ping("up", ec);
      if (ws.got_text() && text == "split-ping") {
        // "日" is cut between the frames.
        ws.text(true);
        // The first argument says whether the frame ends the message. "日" is E6 97 A5 in UTF-8:
        // two bytes go in this frame and the third opens the next. The temporary string lives long
        // enough because the write is synchronous.
        ws.write_some(false, boost::asio::buffer(std::string("split \xE6\x97")), ec);
        if (!ec) ws.ping("mid-up", ec);
        if (!ec) ws.write_some(true, boost::asio::buffer(std::string("\xA5 ping")), ec);
        if (ec) break;
        continue;
      }
      // The echo keeps the kind of the message it answers; the stream would otherwise stay in
      // whatever mode the last write set.
      ws.text(ws.got_text());
      if (ws.got_text() && (text == "big" || text == "huge")) {
        ws.binary(true);
        // "huge" is the limit plus one byte, the smallest message that must fail. Both answers are
        // binary although the request was text.
        ws.write(boost::asio::buffer(std::string(text == "big" ? 20 * 1024 * 1024 : kUpstreamMessageLimit + 1, 'B')),
                 ec);
      } else {
        ws.write(msg.data(), ec);
      }
      if (ec) break;
    }
    std::lock_guard lock(mu_);
    seen_.closed = true;
  }

  Mode mode_;
  // Empty means plain HTTP; `base_url` and `serve` both go by it. It must outlive the TLS streams
  // made from it, which the joins in the destructor ensure.
  std::optional<boost::asio::ssl::context> tls_;
  // Never run: all the calls are blocking ones, and the sockets only need a context to belong to.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread accept_thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  // Guards `fds_`, `threads_` and `seen_`.
  mutable std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  Seen seen_;
};

// Binds a free port, notes its number and lets it go on return, so that nothing listens there and
// a connection is refused at once.
std::string closed_url() {
  boost::asio::io_context io;
  tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return "http://127.0.0.1:" + std::to_string(a.local_endpoint().port());
}

// The browser: a Beast client that offers a sub-protocol and sends a cookie and an Origin.
struct Browser {
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  websocket::response_type answer;
  // Filled only while a read is running, on the test's own thread, so they need no lock. A pong
  // that has arrived stays unseen until the next `read()`.
  std::vector<std::string> pings, pongs;

  Browser(std::uint16_t port, const std::string& path) {
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // Has to be set before the handshake, which applies it to the outgoing request.
    ws.set_option(websocket::stream_base::decorator([port](websocket::request_type& req) {
      req.set(http::field::sec_websocket_protocol, "studio.v1");
      req.set(http::field::cookie, "session=1");
      req.set(http::field::origin, "http://127.0.0.1:" + std::to_string(port));
    }));
    // Beast stops at 16 MiB by default, which would make the client itself fail on the 20 MiB
    // answer to "big".
    ws.read_message_max(64 * 1024 * 1024);
    ws.write_buffer_bytes(1024 * 1024);
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) pings.emplace_back(payload);
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
    boost::system::error_code ec;
    ws.handshake(answer, "127.0.0.1", path, ec);
    // What the relay answered instead of switching, so that a failure says why it declined.
    if (ec)
      throw std::runtime_error("the upgrade of " + path + " failed (" + ec.message() + "): the relay answered " +
                               std::to_string(answer.result_int()) + " \"" + answer.body() + "\"");
  }
  // The kind is a setting of the stream that lasts until changed, so it is set again here in case
  // a test has sent binary before.
  void send_text(const std::string& s) {
    ws.text(true);
    ws.write(boost::asio::buffer(s));
  }
  // Throws when the connection ends. Tests that expect an end call `ws.read` with an error code
  // instead.
  std::string read() {
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
  }
};

class CreationSocket : public ::testing::Test {
 protected:
  // The upstream connect limit only guards against a hang, except where a test waits it out: a
  // loopback handshake on a busy two-core machine can take longer than a short one.
  CreationSocket() { serve(std::chrono::minutes(5)); }
  void serve(std::chrono::milliseconds connect_timeout) {
    core::log::set_stdout(false);
    // The old server goes first; assigning over it would build the new one while the old still ran
    // on the same directory.
    server_.reset();
    RemoteServerProxyOptions options;
    options.websocket.connect_timeout = connect_timeout;
    auto cfg = testing::config_with(dir_.path());
    // The proxy shares `target_` with the fixture, so tests can set the target after the server
    // has started.
    cfg.remote_proxy = remote_server_proxy(target_, options);
    server_ = std::make_unique<testing::TestServer>(std::move(cfg));
  }
  void set_target(std::string url, std::optional<std::string> fallback = std::nullopt,
                  std::optional<std::string> token = std::nullopt) {
    target_->target() = std::make_shared<services::RemoteProxyTarget>(
        services::RemoteProxyTarget{std::move(url), std::move(fallback), std::move(token)});
  }
  // An upgrade request answered with an HTTP error.
  testing::ClientResponse refused(const std::string& path) {
    // Written by hand because `Browser` throws on anything but a switch, while these tests need
    // the status, headers and body of the refusal.
    testing::HttpClient c(server_->port());
    c.send_raw("GET " + path +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    return c.read_response();
  }

  // Declared before `server_` and so removed after it: the server never outlives its directory.
  tessara::testing::TempDir dir_;
  std::shared_ptr<services::RemoteProxy> target_ = std::make_shared<services::RemoteProxy>();
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(CreationSocket, RelaysMessagesAndControlFramesBothWays) {
  Upstream up(Upstream::Mode::Echo);
  set_target(up.base_url(), std::nullopt, "tok");
  Browser b(server_->port(), "/remote/api/create/studio/s1/ws?x=1");
  EXPECT_EQ(b.answer.result_int(), 101);
  EXPECT_EQ(b.answer.count(http::field::sec_websocket_protocol), 0u);

  // No wait is needed: the relay answers the browser only once the upstream has accepted, and the
  // upstream records the request before that.
  const auto seen = up.seen();
  EXPECT_EQ(seen.target, "/api/create/studio/s1/ws?x=1");
  EXPECT_EQ(seen.authorization, "Bearer tok");
  // The public path up to its last slash: "/remote" stays in, while "ws" and the query are left
  // out. The target above is the reverse, without "/remote" but with the query.
  EXPECT_EQ(seen.prefix, "/remote/api/create/studio/s1/");
  EXPECT_EQ(seen.protocol, "");
  EXPECT_EQ(seen.cookie, "");
  EXPECT_EQ(seen.origin, "");

  b.send_text("héllo ✓ 日本");
  EXPECT_EQ(b.read(), "héllo ✓ 日本");
  EXPECT_TRUE(b.ws.got_text());
  // The length is given because the first byte is NUL: four raw bytes and the seven of " binary"
  // make 11. They are not valid UTF-8, so relaying them as text would fail.
  const std::string bytes("\x00\x01\xff\xfe binary", 11);
  b.ws.binary(true);
  b.ws.write(boost::asio::buffer(bytes));
  EXPECT_EQ(b.read(), bytes);
  EXPECT_TRUE(b.ws.got_binary());
  // A long text message, many masking buffers long, arrives whole and as text.
  std::string long_text;
  // Each round adds 2 + 3 + 3 = 8 bytes, 800000 in all, so a cut at an arbitrary byte can fall
  // inside a character.
  for (int i = 0; i < 100000; ++i) long_text += "é✓日";
  b.send_text(long_text);
  EXPECT_EQ(b.read(), long_text);
  EXPECT_TRUE(b.ws.got_text());

  b.ws.ping("p1");
  b.send_text("ping-me");
  EXPECT_EQ(b.read(), "ping-me");
  b.send_text("again");  // a round trip after the control frames so they have all been relayed
  EXPECT_EQ(b.read(), "again");
  EXPECT_EQ(b.pings, std::vector<std::string>{"up"});
  // The upstream hears the proxy's own reply to its ping and the browser's, relayed.
  EXPECT_TRUE(testing::wait_until([&] { return up.seen().pongs.size() >= 2; }));
  const auto after = up.seen();
  EXPECT_EQ(after.pings, std::vector<std::string>{"p1"});
  EXPECT_EQ(after.pongs, (std::vector<std::string>{"up", "up"}));
  // The proxy's own reply to the ping and the upstream's, relayed.
  EXPECT_EQ(b.pongs, (std::vector<std::string>{"p1", "p1"}));

  b.send_text("big");
  EXPECT_EQ(b.read().size(), 20u * 1024 * 1024);

  // The upstream's close status is not passed on.
  b.send_text("close-me");
  beast::flat_buffer rest;
  boost::system::error_code ec;
  b.ws.read(rest, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(b.ws.reason().code, websocket::close_code::none);
}

TEST_F(CreationSocket, MessagesSentBackToBackArriveInOrderWithTheirKinds) {
  Upstream up(Upstream::Mode::Echo);
  set_target(up.base_url());
  Browser b(server_->port(), "/remote/api/create/studio/s1/ws");
  b.ws.write_buffer_bytes(16 * 1024);  // each message in many frames
  std::vector<std::string> sent;
  for (int i = 0; i < 10; ++i) {
    std::string m;
    const bool text = i % 2 == 0;
    // Sizes grow from 20000 bytes (2500 times the 8 bytes of "日本-0") to 200001 (66667 times 3
    // bytes). Text is built from whole characters and stays valid UTF-8; the binary ones are not.
    while (m.size() < static_cast<std::size_t>(i + 1) * 20000)
      m += text ? "日本-" + std::to_string(i) : std::string("\x00\xff", 2) + std::to_string(i);
    b.ws.text(text);
    b.ws.write(boost::asio::buffer(m));
    sent.push_back(std::move(m));
  }
  for (int i = 0; i < 10; ++i) {
    const std::string got = b.read();
    EXPECT_EQ(got.size(), sent[i].size()) << i;
    // Compared inside EXPECT_TRUE so that a failure does not print up to 200 kB twice.
    EXPECT_TRUE(got == sent[i]) << i;
    EXPECT_EQ(b.ws.got_text(), i % 2 == 0) << i;
  }
  b.ws.close(websocket::close_code::normal);
  EXPECT_TRUE(testing::wait_until([&] { return up.seen().closed; }));
}

TEST_F(CreationSocket, APingBetweenTheFramesOfAMessageIsForwardedAndTheMessageStaysWhole) {
  Upstream up(Upstream::Mode::Echo);
  set_target(up.base_url());
  Browser b(server_->port(), "/remote/api/create/studio/s1/ws");
  // From the browser: "日" cut between the frames, a ping between them.
  const std::string head(300000, 'a');
  b.ws.text(true);
  // One message in two frames, 300002 bytes and then 5. WebSocket allows control frames between
  // the frames of a message, but no other message.
  b.ws.write_some(false, boost::asio::buffer(head + "\xE6\x97"));
  b.ws.ping("mid");
  b.ws.write_some(true, boost::asio::buffer(std::string("\xA5 end")));
  EXPECT_TRUE(b.read() == head + "日 end");
  EXPECT_TRUE(b.ws.got_text());
  EXPECT_TRUE(testing::wait_until([&] { return up.seen().pings.size() == 1; }));
  EXPECT_EQ(up.seen().pings, std::vector<std::string>{"mid"});
  // From the upstream.
  b.send_text("split-ping");
  EXPECT_EQ(b.read(), "split 日 ping");
  EXPECT_TRUE(b.ws.got_text());
  EXPECT_EQ(b.pings, std::vector<std::string>{"mid-up"});
}

TEST_F(CreationSocket, TextCutBetweenFramesIsCheckedAsAWhole) {
  Upstream up(Upstream::Mode::Echo);
  set_target(up.base_url());
  Browser b(server_->port(), "/remote/api/create/studio/s1/ws");
  b.ws.text(true);
  // Not an error yet: E6 97 is the start of a valid character that the next frame could complete.
  // Only the "x" after it proves the text bad.
  b.ws.write_some(false, boost::asio::buffer(std::string("bad \xE6\x97")));
  b.ws.write_some(true, boost::asio::buffer(std::string("x")));  // not the character's last byte
  beast::flat_buffer rest;
  boost::system::error_code ec;
  b.ws.read(rest, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(b.ws.reason().code, websocket::close_code::bad_payload);
  EXPECT_TRUE(testing::wait_until([&] { return up.seen().closed; }));
  // The upstream got no complete message, so the bad text was not passed on as a whole.
  EXPECT_EQ(up.seen().largest, 0u);
}

TEST_F(CreationSocket, AMessageOverTheLimitFromEitherSideEndsTheRelay) {
  {
    Upstream up(Upstream::Mode::Echo);
    set_target(up.base_url());
    Browser b(server_->port(), "/remote/api/create/studio/s1/ws");
    b.ws.binary(true);
    boost::system::error_code ec;
    // The relay may cut the connection while this is still being written or only afterwards, so
    // either the write or the read that follows may be the one to fail.
    b.ws.write(boost::asio::buffer(std::string(kBrowserMessageLimit + 1, 'x')), ec);
    beast::flat_buffer rest;
    if (!ec) b.ws.read(rest, ec);
    EXPECT_TRUE(ec);
    EXPECT_TRUE(testing::wait_until([&] { return up.seen().closed; }));
    EXPECT_LE(up.seen().largest, kBrowserMessageLimit);
  }
  {
    Upstream up(Upstream::Mode::Echo);
    set_target(up.base_url());
    Browser b(server_->port(), "/remote/api/create/studio/s1/ws");
    b.send_text("huge");
    beast::flat_buffer rest;
    boost::system::error_code ec;
    b.ws.read(rest, ec);
    EXPECT_TRUE(ec);
    // A failed read leaves the bytes it had already received in the buffer, so an empty one shows
    // that no part of the message reached the browser.
    EXPECT_EQ(rest.size(), 0u);
    EXPECT_TRUE(testing::wait_until([&] { return up.seen().closed; }));
  }
}

TEST_F(CreationSocket, StoppingTheServerEndsAnOpenRelay) {
  Upstream up(Upstream::Mode::Echo);
  set_target(up.base_url());
  Browser b(server_->port(), "/remote/api/create/studio/s1/ws");
  // A full round trip first, so that the relay is known to be running when the server goes.
  b.send_text("hi");
  EXPECT_EQ(b.read(), "hi");
  server_.reset();
  EXPECT_TRUE(testing::wait_until([&] { return up.seen().closed; }));
  beast::flat_buffer rest;
  boost::system::error_code ec;
  b.ws.read(rest, ec);
  EXPECT_TRUE(ec);
}

TEST_F(CreationSocket, ConnectFailuresAnswerAsHttp) {
  {
    // A refusal is answered with its status; the fallback is not tried.
    Upstream refusing(Upstream::Mode::Refuse);
    Upstream fallback(Upstream::Mode::Echo);
    set_target(refusing.base_url(), fallback.base_url());
    auto r = refused("/remote/api/create/studio/s1/ws");
    EXPECT_EQ(r.status, 401u);
    // The upstream's body, "no", is not passed on; only its status is.
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(fallback.connections(), 0);
  }
  {
    set_target(closed_url(), closed_url());
    auto r = refused("/remote/api/create/studio/s1/ws");
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.body, "Creation connection unavailable");
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  }
  {
    // A handshake that never comes gives way to the fallback after the time-out, which also bounds
    // the fallback's handshake: long enough for that on a busy machine, short enough to wait out.
    serve(std::chrono::seconds(5));
    Upstream silent(Upstream::Mode::Silent);
    Upstream fallback(Upstream::Mode::Echo);
    set_target(silent.base_url(), fallback.base_url());
    Browser b(server_->port(), "/remote/api/create/studio/s1/ws");
    b.send_text("hi");
    EXPECT_EQ(b.read(), "hi");
    EXPECT_EQ(silent.connections(), 1);
  }
  {
    Upstream up(Upstream::Mode::Echo);
    // A line break in the token would end the Authorization header early. The request fails before
    // anything is dialled, hence no connections, and its empty body sets it apart from the 502 for
    // an unreachable upstream.
    set_target(up.base_url(), std::nullopt, "bad\ntoken");
    auto r = refused("/remote/api/create/studio/s1/ws");
    EXPECT_EQ(r.status, 502u);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(up.connections(), 0);
  }
}

TEST(CreationSocketTls, TrustsTheInjectedAuthorityAndFailsOverFromAnUntrustedOne) {
  core::log::set_stdout(false);
  tessara::testing::TempDir dir;
  tessara::testing::TestAuthority authority;
  authority.write_pem(dir / "ca.pem");
  Upstream secure(Upstream::Mode::Echo, &authority);
  Upstream plain(Upstream::Mode::Echo);
  auto target = std::make_shared<services::RemoteProxy>();
  target->target() = std::make_shared<services::RemoteProxyTarget>(
      services::RemoteProxyTarget{secure.base_url(), plain.base_url(), std::nullopt});
  // Both servers share the target and differ only in the authorities they trust, so the
  // certificate check alone decides which upstream serves.
  auto serve = [&](std::filesystem::path ca) {
    RemoteServerProxyOptions options;
    options.websocket.connect_timeout = std::chrono::minutes(5);  // a guard only, as above
    options.websocket.ca_file = std::move(ca);
    auto cfg = testing::config_with(dir.path());
    cfg.remote_proxy = remote_server_proxy(target, options);
    return std::make_unique<testing::TestServer>(std::move(cfg));
  };
  {
    auto trusting = serve(dir / "ca.pem");
    Browser b(trusting->port(), "/remote/api/create/studio/s1/ws");
    b.send_text("over tls");
    EXPECT_EQ(b.read(), "over tls");
    EXPECT_EQ(secure.seen().target, "/api/create/studio/s1/ws");
    EXPECT_EQ(plain.connections(), 0);
  }
  {
    // The system's authorities know nothing of the test one: the fallback serves.
    auto strict = serve({});
    Browser b(strict->port(), "/remote/api/create/studio/s1/ws");
    b.send_text("plain");
    EXPECT_EQ(b.read(), "plain");
    // One from the trusting server and one from this one, which was accepted before the TLS
    // handshake failed.
    EXPECT_EQ(secure.connections(), 2);
    EXPECT_EQ(plain.connections(), 1);
  }
}

}  // namespace
}  // namespace tessara::server
