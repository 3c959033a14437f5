// Finished outputs relayed from an add-on that answers exactly as scripted (heads, bodies in odd
// pieces, early closes, a sender held back by a client that stopped reading), through the real
// listener, checked byte for byte on a plain client socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "create_server.h"
#include "support/program_fixture.h"

namespace tessara::routes::create::testing {
namespace {

using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// Bytes that show a lost, repeated or reordered piece.
std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + (i >> 13)) & 0xff);
  return s;
}

// The processor time this process has used, all threads together.
std::chrono::nanoseconds process_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A stand-in add-on for one connection: reads the request head, then runs `script` on the socket
// and closes it.
class ScriptedAddon {
 public:
  using Script = std::function<void(tcp::socket&)>;
  explicit ScriptedAddon(Script script) : script_(std::move(script)) {
    acceptor_.listen();
    thread_ = std::thread([this] {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      std::string head;
      boost::asio::read_until(s, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
      if (ec) return;
      request_ = head.substr(0, head.find("\r\n\r\n") + 4);
      script_(s);
    });
  }
  ~ScriptedAddon() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);  // ends a wait for a connection that never came
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The request head it read (valid once the script has started).
  const std::string& request() const { return request_; }

 private:
  Script script_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<bool> stop_{false};
  std::string request_;
  std::thread thread_;
};

// Writes `data` in pieces of growing, uneven sizes.
void write_unevenly(tcp::socket& s, std::string_view data) {
  std::size_t step = 1;
  boost::system::error_code ec;
  while (!data.empty() && !ec) {
    const std::size_t n = std::min(step, data.size());
    boost::asio::write(s, boost::asio::buffer(data.data(), n), ec);
    data.remove_prefix(n);
    step = step * 3 + 7;
  }
}

// An add-on that announces `body` whole and sends its first `sent` bytes, then closes.
ScriptedAddon::Script sends_prefix(const std::string& body, std::size_t sent) {
  return [&body, sent](tcp::socket& s) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(head + body.substr(0, sent)), ec);
  };
}

// One GET of the output route on a plain socket: the head and whatever body came before the
// server closed the connection or `want` bytes arrived.
struct RawReply {
  std::string head;
  std::string body;
  bool closed = false;  // the server closed the connection (rather than going quiet)
};

constexpr std::string_view kOutputRequest = "GET /api/create/output/s1/o1 HTTP/1.1\r\nHost: 127.0.0.1\r\n";

RawReply raw_get(std::uint16_t port, std::size_t want, bool keep_alive, std::string_view method = "GET",
                 std::string_view target = "/api/create/output/s1/o1") {
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (method == "POST") request += "Content-Length: 0\r\n";
  boost::asio::write(s, boost::asio::buffer(request + (keep_alive ? "" : "Connection: close\r\n") + "\r\n"));
  // A server that neither finishes nor closes shows as a read that timed out, not as a close.
  const timeval limit{20, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  boost::system::error_code ec;
  const std::size_t end = boost::asio::read_until(s, boost::asio::dynamic_buffer(got), "\r\n\r\n", ec);
  RawReply r;
  if (ec) return r;
  r.head = got.substr(0, end);
  r.body = got.substr(end);
  std::string buf(1 << 16, '\0');
  while (r.body.size() < want) {
    const std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
    if (ec) {
      r.closed = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
      break;
    }
    r.body.append(buf.data(), n);
  }
  return r;
}

TEST(OutputRelay, BodiesArriveWholeHoweverTheAddonFramesThem) {
  const std::string big = patterned(5 * 1024 * 1024 + 7);  // several times the relay's pipe
  const std::string part = patterned(3 * 1024 * 1024);
  const struct {
    const char* name;
    std::string head;
    std::string body;     // sent after the head, unevenly
    std::string expect;   // what the client gets
    const char* status;   // the client's status line
    const char* carried;  // a header the client must get
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(big.size()) +
                     "\r\n\r\n",
       big, big, "HTTP/1.1 200", "content-type: image/png"},
      {"range", "HTTP/1.1 206 Partial Content\r\nContent-Type: image/png\r\nContent-Range: bytes 7-3145734/9000000\r\n"
                "Accept-Ranges: bytes\r\nContent-Length: " + std::to_string(part.size()) + "\r\n\r\n",
       part, part, "HTTP/1.1 206", "content-range: bytes 7-3145734/9000000"},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "abcde",
       "abcde", "HTTP/1.1 200", "content-length: 5"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n",
       "abcdefg", "HTTP/1.1 200", "transfer-encoding: chunked"},
      {"until close", "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n", part, part, "HTTP/1.1 200",
       "content-type: image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CreateServer fx;
    ScriptedAddon addon([&c](tcp::socket& s) {
      boost::system::error_code ec;
      boost::asio::write(s, boost::asio::buffer(c.head), ec);
      write_unevenly(s, c.body);
    });
    fx.set_addon_port(addon.port());
    Reply r = fx.server().get("/api/create/output/s1/o1");
    EXPECT_EQ(addon.request().rfind("GET /create/sessions/s1/outputs/o1 HTTP/1.1\r\n", 0), 0u) << addon.request();
    ASSERT_EQ(r.body.size(), c.expect.size());
    EXPECT_TRUE(r.body == c.expect);
    // The framing as the client saw it, on a connection of its own.
    ScriptedAddon again([&c](tcp::socket& s) {
      boost::system::error_code ec;
      boost::asio::write(s, boost::asio::buffer(c.head + c.body), ec);
    });
    fx.set_addon_port(again.port());
    const RawReply raw = raw_get(fx.server().port(), c.expect.size() + 1, false);
    std::string head = raw.head;
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(raw.head.rfind(c.status, 0), 0u) << raw.head;
    EXPECT_NE(head.find(c.carried), std::string::npos) << raw.head;
  }
}

TEST(OutputRelay, AHeadRequestGetsTheLengthAndNoBody) {
  CreateServer fx;
  fx.answer({200, {{"Content-Type", "image/png"}}, patterned(70000)});
  const RawReply head = raw_get(fx.server().port(), 0, true, "HEAD");
  EXPECT_EQ(head.head.rfind("HTTP/1.1 200", 0), 0u) << head.head;
  EXPECT_NE(head.head.find("Content-Length: 70000"), std::string::npos) << head.head;
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(fx.addon().seen().back().method, "HEAD");
  // The same answer to a GET carries the body.
  const Reply r = fx.server().get("/api/create/output/s1/o1");
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(r.body == patterned(70000));
}

TEST(OutputRelay, AnAddonThatClosesEarlyCutsTheResponse) {
  const std::string body = patterned(4 * 1024 * 1024);
  const struct {
    const char* name;
    std::size_t sent;
  } cases[] = {{"within the head's read", 10}, {"midway", 1536 * 1024}, {"one byte short", body.size() - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CreateServer fx;
    ScriptedAddon addon(sends_prefix(body, c.sent));
    fx.set_addon_port(addon.port());
    const RawReply r = raw_get(fx.server().port(), body.size(), true);
    EXPECT_EQ(r.head.rfind("HTTP/1.1 200", 0), 0u) << r.head;
    EXPECT_NE(r.head.find("Content-Length: " + std::to_string(body.size())), std::string::npos) << r.head;
    // Never a complete-looking body: what came is a true prefix, and the connection ends there.
    EXPECT_TRUE(r.closed);
    ASSERT_EQ(r.body.size(), c.sent);
    EXPECT_TRUE(r.body == body.substr(0, c.sent));
  }
}

// Small answers are read whole before they are passed on; one that ends early must still reach
// the client as a true prefix on a connection that then ends, on every road to the add-on.
TEST(OutputRelay, ASmallAnswerThatEndsEarlyIsCutTheSameWay) {
  const std::string body = patterned(3000);
  const struct {
    const char* method;
    const char* target;
  } roads[] = {{"GET", "/api/create/output/s1/o1"}, {"GET", "/api/create/studio/s1/system_stats"},
               {"POST", "/api/create/studio/s1/prompt"}};
  const struct {
    const char* name;
    std::size_t sent;
  } cuts[] = {{"nothing", 0}, {"midway", 1500}, {"one byte short", body.size() - 1}, {"whole", body.size()}};
  for (const auto& road : roads) {
    for (const auto& cut : cuts) {
      SCOPED_TRACE(std::string(road.target) + ", " + cut.name);
      CreateServer fx;
      ScriptedAddon addon(sends_prefix(body, cut.sent));
      fx.set_addon_port(addon.port());
      const bool whole = cut.sent == body.size();
      // Past the end of a cut body: the read ends when the server closes the connection.
      const RawReply r = raw_get(fx.server().port(), whole ? body.size() : body.size() + 1, true, road.method,
                                 road.target);
      EXPECT_EQ(r.head.rfind("HTTP/1.1 200", 0), 0u) << r.head;
      EXPECT_NE(r.head.find("Content-Length: 3000"), std::string::npos) << r.head;
      EXPECT_EQ(r.closed, !whole);
      ASSERT_EQ(r.body.size(), cut.sent);
      EXPECT_TRUE(r.body == body.substr(0, cut.sent));
    }
  }
}

TEST(OutputRelay, AClientThatStopsReadingHoldsTheAddonBackAndItsDepartureEndsTheTransfer) {
  constexpr std::uint64_t kDeclared = 512ull * 1024 * 1024;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> ended{false};
  CreateServer fx;
  ScriptedAddon addon([&](tcp::socket& s) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kDeclared) + "\r\n\r\n";
    const std::string piece(64 * 1024, 'p');
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(head), ec);
    while (!ec && sent < kDeclared) {
      boost::asio::write(s, boost::asio::buffer(piece), ec);
      if (!ec) sent += piece.size();
    }
    ended = true;
  });
  fx.set_addon_port(addon.port());

  boost::asio::io_context io;
  tcp::socket client(io);
  client.connect({boost::asio::ip::make_address("127.0.0.1"), fx.server().port()});
  boost::asio::write(client, boost::asio::buffer(std::string(kOutputRequest) + "\r\n"));
  std::string got(1 << 20, '\0');
  boost::asio::read(client, boost::asio::buffer(got));  // the head and the first bytes, then no more reads

  // The add-on is held back by the buffers between the sockets, not read into memory.
  std::uint64_t last = 0;
  for (int i = 0; i < 100 && (last == 0 || sent != last); ++i) {
    last = sent;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(sent, last) << "the add-on was never held back";
  EXPECT_LT(sent, 160ull * 1024 * 1024);
  EXPECT_FALSE(ended);
  // Held back by waiting, not by a relay that keeps trying: the process stays idle meanwhile.
  const auto cpu_before = process_cpu();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(process_cpu() - cpu_before, 250ms) << "the relay kept running while the client read nothing";

  client.close();
  EXPECT_TRUE(::tessara::testing::eventually([&] { return ended.load(); }, 2min, 50ms))
      << "the add-on's connection was kept after the client left";
  EXPECT_LT(sent, kDeclared);
}

// An add-on that sends part of a long body and then pauses, keeping its connection open until the
// relay lets go of it; once `done`, `closed` tells whether that happened before the add-on gave up
// waiting (after two minutes, against a hang).
struct PausingAddon {
  std::atomic<bool> paused{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> done{false};
  ScriptedAddon addon{[this](tcp::socket& s) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n";
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(head + patterned(3 * 1024 * 1024 + 5)), ec);
    paused = true;
    const timeval limit{120, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    s.read_some(boost::asio::buffer(&byte, 1), ec);
    closed = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    done = true;
  }};
  // Waits for the add-on's pause; a transfer held up before it still goes on as the test says.
  void await_pause() { ::tessara::testing::eventually([&] { return paused.load(); }, 2min, 10ms); }
  // Waits until the add-on has stopped waiting for the relay; true when the relay let go first.
  bool let_go() {
    ::tessara::testing::eventually([&] { return done.load(); }, 3min, 25ms);
    return closed;
  }
};

TEST(OutputRelay, AClientLeavingWhileTheAddonPausesEndsTheTransfer) {
  // The relay waits for the add-on; a client that reads everything so far and leaves (its socket
  // closed, or only its sending side) is noticed during that wait, not when more arrives.
  for (const bool half : {false, true}) {
    SCOPED_TRACE(half ? "client shut its sending side" : "client closed");
    CreateServer fx;
    PausingAddon slow;
    fx.set_addon_port(slow.addon.port());
    boost::asio::io_context io;
    tcp::socket client(io);
    client.connect({boost::asio::ip::make_address("127.0.0.1"), fx.server().port()});
    boost::asio::write(client, boost::asio::buffer(std::string(kOutputRequest) + "\r\n"));
    std::string got;
    boost::system::error_code ec;
    const std::size_t end = boost::asio::read_until(client, boost::asio::dynamic_buffer(got), "\r\n\r\n", ec);
    ASSERT_FALSE(ec);
    // All that was sent before the pause (the relay may hold back up to a wake-up's worth).
    std::string buf(1 << 16, '\0');
    while (got.size() - end < 2 * 1024 * 1024 && !ec) got.append(buf.data(), client.read_some(boost::asio::buffer(buf), ec));
    ASSERT_FALSE(ec);
    EXPECT_TRUE(got.substr(end) == patterned(got.size() - end));
    slow.await_pause();
    if (half)
      client.shutdown(tcp::socket::shutdown_send);
    else
      client.close();
    ASSERT_TRUE(slow.let_go()) << "the relay kept the add-on's connection after the client left";
  }
}

TEST(OutputRelay, StoppingTheServerEndsOpenTransfers) {
  // One transfer held by a client that stopped reading, one by an add-on that paused: the server
  // stops without waiting for either, and lets go of both add-on connections.
  auto fx = std::make_unique<CreateServer>();
  PausingAddon slow;
  std::atomic<bool> full_ended{false};
  ScriptedAddon eager([&](tcp::socket& s) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 536870912\r\n\r\n";
    const std::string piece(64 * 1024, 'p');
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(head), ec);
    while (!ec) boost::asio::write(s, boost::asio::buffer(piece), ec);
    full_ended = true;
  });
  boost::asio::io_context io;
  tcp::socket held(io), waiting(io);
  for (auto* client : {&held, &waiting}) {
    fx->set_addon_port(client == &held ? eager.port() : slow.addon.port());
    client->connect({boost::asio::ip::make_address("127.0.0.1"), fx->server().port()});
    boost::asio::write(*client, boost::asio::buffer(std::string(kOutputRequest) + "\r\n"));
    std::string got(256 * 1024, '\0');
    boost::asio::read(*client, boost::asio::buffer(got));  // both transfers are under way
  }
  slow.await_pause();

  auto stopping = std::async(std::launch::async, [&fx] { fx.reset(); });
  ASSERT_EQ(stopping.wait_for(2min), std::future_status::ready) << "the server did not stop";
  EXPECT_TRUE(slow.let_go());
  EXPECT_TRUE(::tessara::testing::eventually([&] { return full_ended.load(); }, 2min, 25ms));
}

}  // namespace
}  // namespace tessara::routes::create::testing
