// Descriptors and streams that machines on the network can make the server hold: files of answers
// waiting for their peer stay within a bound (closed while idle, opened again when read, never read
// from a file that changed meanwhile), their connections within a share of all that still lets a
// newcomer in, their HTTP/2 streams within a bound of their own, and a listener out of descriptors
// recovers. LAN peers are loopback clients whose address the connection layer replaces.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth_fixture.h"
#include "core/log.h"
#include "h2_client.h"
#include "server/descriptor_budget.h"
#include "server/file_responder.h"
#include "server/peer_shares.h"
#include "server/middleware/access_control.h"
#include "server/sse_responder.h"
#include "server_fixture.h"
#include "support/no_free_descriptors.h"
#include "support/test_env.h"

namespace tessara::server {
namespace {

using namespace std::chrono_literals;
using testing::H2Client;
using testing::HttpClient;
using tessara::testing::TempDir;
using tessara::testing::write_file;
namespace fs = std::filesystem;

constexpr int kLongWait = 120000;

std::string budget_bytes(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i % 251);
  return s;
}

// 127.0.0.2 and .3 as testing::lan_peers, 127.0.0.4 as a third machine of that network.
constexpr const char* kThirdLanPeer = "192.168.1.52";
PeerAddress three_lan_peers(const PeerAddress& real) {
  if (real.ip.to_string() == "127.0.0.4") return PeerAddress{asio::ip::make_address(kThirdLanPeer), real.port};
  return testing::lan_peers(real);
}

// The listener with the files of `root` under /files and a descriptor budget the test can read.
struct FileServer {
  FileServer(const fs::path& data, const fs::path& root, std::size_t total, std::size_t per_peer,
             ConnectionOptions options = {}) {
    // No answer is cut for waiting: the bound alone must keep the descriptors down.
    options.write_stall_timeout = std::chrono::minutes(10);
    options.descriptor_budget = budget = std::make_shared<DescriptorBudget>(total, per_peer);
    server = std::make_unique<testing::TestServer>(
        testing::config_with(data, [root](Router& r) { r.nest_service("/files", static_dir_service(root)); }),
        three_lan_peers, options);
  }
  std::uint16_t port() const { return server->port(); }
  std::shared_ptr<DescriptorBudget> budget;
  std::unique_ptr<testing::TestServer> server;
};

TEST(DescriptorBudget, APeerOverItsShareGivesUpItsOwnLeastRecentlyReadIdleFileAndReadsReopen) {
  TempDir dir;
  std::vector<std::shared_ptr<FileHandle>> f;
  for (int i = 0; i < 6; ++i) {
    const auto path = dir.path() / ("f" + std::to_string(i));
    write_file(path, budget_bytes(1000, static_cast<char>('a' + i)));
    struct stat st {};
    f.push_back(FileHandle::open(path.string(), st));
    ASSERT_TRUE(f.back());
  }
  const auto a = asio::ip::make_address("192.168.1.50"), b = asio::ip::make_address("192.168.1.51"),
             c = asio::ip::make_address("192.168.1.52");
  auto budget = std::make_shared<DescriptorBudget>(/*total=*/3, /*per_peer=*/2);
  auto read = [](FileHandle& h) {
    std::string out(1000, '\0');
    const ssize_t n = h.read_at(out.data(), out.size(), 0);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
  };
  const auto before = testing::open_descriptors();

  budget->enroll(*f[0], a);
  budget->enroll(*f[1], a);
  budget->enroll(*f[2], b);
  EXPECT_EQ(read(*f[0]), budget_bytes(1000, 'a'));  // f1 is now a's least recently read
  budget->enroll(*f[3], a);                    // a is over its share: its f1 goes, b's f2 stays
  EXPECT_EQ(budget->held_by(a), 2u);
  EXPECT_EQ(budget->held_by(b), 1u);
  EXPECT_EQ(testing::open_descriptors(), before - 1);

  {
    // A descriptor in use by a read is never closed under it, however long unread.
    auto lease = f[0]->acquire();
    ASSERT_GE(lease.fd(), 0);
    EXPECT_EQ(read(*f[3]), budget_bytes(1000, 'd'));  // f0 (leased) is a's least recently read now
    budget->enroll(*f[4], a);
    EXPECT_EQ(budget->held_by(a), 2u);
    EXPECT_NE(::fcntl(lease.fd(), F_GETFD), -1);
    // All of them over the whole: the least recently read idle one of any peer goes (b's f2).
    budget->enroll(*f[5], c);
    EXPECT_EQ(budget->held(), 3u);
    EXPECT_EQ(budget->held_by(b), 0u);
  }

  // Closed ones open again when read, with their own bytes, within the bounds.
  EXPECT_EQ(read(*f[1]), budget_bytes(1000, 'b'));
  EXPECT_EQ(read(*f[2]), budget_bytes(1000, 'c'));
  EXPECT_EQ(read(*f[3]), budget_bytes(1000, 'd'));
  EXPECT_LE(budget->held_by(a), 2u);
  EXPECT_EQ(budget->held(), 3u);
  EXPECT_EQ(testing::open_descriptors(), before - 3);

  // One that changed while closed is not read again.
  ASSERT_EQ(budget->held_by(c), 0u);
  write_file(dir.path() / "f5", budget_bytes(1001, 'x'));
  EXPECT_EQ(f[5]->read_at(std::string(10, '\0').data(), 10, 0), -1);
  f.clear();
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(testing::open_descriptors(), before - 6);
}

TEST(DescriptorBudget, SharesOfLanPeersStayBelowHalfOfTheOpenFileLimit) {
  for (std::uint64_t limit : {64ull, 1024ull, 20000ull, 524288ull, 1048576ull}) {
    const auto s = lan_descriptor_shares(limit);
    EXPECT_GE(s.files, 1u) << limit;
    EXPECT_GE(s.connections, 1u) << limit;
    EXPECT_LT(s.files + s.connections, limit / 2) << limit;
    EXPECT_LE(s.files + s.connections, 12288u) << limit;
  }
}

TEST(LanDescriptors, StalledHttp2FileAnswersKeepFewDescriptorsAndFinishWhenTheWindowOpens) {
  TempDir dir;
  const fs::path root = dir.path() / "assets";
  fs::create_directories(root);
  const std::string js = budget_bytes(200 * 1024, 'j');
  write_file(root / "index-1.js", js);
  constexpr std::size_t kTotal = 6, kPerPeer = 3;
  FileServer s(dir.path(), root, kTotal, kPerPeer);

  // Two machines, three connections each, that announce a shut window.
  std::vector<std::unique_ptr<H2Client>> shut;
  for (const char* from : {"127.0.0.2", "127.0.0.3"})
    for (int i = 0; i < 3; ++i) shut.push_back(std::make_unique<H2Client>(s.port(), from, /*initial_window=*/0));
  for (auto& c : shut) {  // connected and served: their own descriptors are open from here on
    c->submit_get("/health");
    ASSERT_TRUE(c->run_until([&] { return c->answered() == 1; }));
  }
  const auto before = testing::open_descriptors();

  constexpr std::size_t kStreams = 40;
  std::vector<std::vector<std::int32_t>> files(shut.size());
  for (std::size_t k = 0; k < shut.size(); ++k) {
    for (std::size_t i = 0; i < kStreams; ++i) files[k].push_back(shut[k]->submit_get("/files/index-1.js"));
    shut[k]->send_only();
  }
  for (auto& c : shut) ASSERT_TRUE(c->run_until([&] { return c->answered() == kStreams + 1; }, kLongWait));
  // 240 answers wait for their peers; only the budget's descriptors are open for them.
  EXPECT_LE(testing::open_descriptors(), before + kTotal) << "before: " << before;
  EXPECT_LE(s.budget->held_by(asio::ip::make_address(testing::kLanPeer)), kPerPeer);
  EXPECT_LE(s.budget->held_by(asio::ip::make_address(testing::kOtherLanPeer)), kPerPeer);

  // Meanwhile loopback and a third machine are served.
  EXPECT_EQ(testing::fetch(s.port(), "GET", "/health").status, 200u);
  EXPECT_EQ(testing::fetch(s.port(), "GET", "/files/index-1.js").body, js);
  H2Client fresh(s.port(), "127.0.0.4");
  const auto fresh_id = fresh.submit_get("/files/index-1.js");
  fresh.run();
  EXPECT_EQ(fresh.answers_[fresh_id].body, js);

  // Once the windows open, every stalled answer gets its whole file.
  for (std::size_t k = 0; k < shut.size(); ++k) {
    auto& c = *shut[k];
    c.set_stream_window(1 << 20);
    ASSERT_TRUE(c.run_until(
        [&] { return std::all_of(c.answers_.begin(), c.answers_.end(), [](const auto& a) { return a.second.closed; }); },
        kLongWait));
    for (const auto id : files[k]) {
      const auto& a = c.answers_[id];
      EXPECT_EQ(a.error, 0u) << id;
      EXPECT_TRUE(a.body == js) << id << ": " << a.body.size() << " bytes";
    }
  }
  EXPECT_TRUE(testing::wait_until([&] { return s.budget->held() == 0; }, kLongWait)) << s.budget->held();
}

// Files a handler has opened count from their open on, not only once its answer reaches the
// connection: a wave of requests whose handlers are still running would otherwise hold one each.
TEST(LanDescriptors, FilesOpenedByHandlersStillRunningCountAgainstTheBudget) {
  TempDir dir;
  const fs::path file = dir.path() / "video.bin";
  const std::string bytes = budget_bytes(50000, 'v');
  write_file(file, bytes);
  constexpr std::size_t kPerPeer = 2, kStreams = 24;
  auto opened = std::make_shared<std::atomic<std::size_t>>(0);
  auto released = std::make_shared<std::atomic<bool>>(false);
  ConnectionOptions options;
  options.descriptor_budget = std::make_shared<DescriptorBudget>(/*total=*/16, kPerPeer);
  testing::TestServer server(
      testing::config_with(dir.path(),
                           [&](Router& r) {
                             r.get("/held", [file, opened, released](Request& req) -> asio::awaitable<Response> {
                               struct stat st {};
                               auto handle = FileHandle::open(file.string(), st, 0, req.file_budget);
                               if (!handle) co_return Response(500);
                               ++*opened;
                               asio::steady_timer wait(co_await asio::this_coro::executor);
                               while (!released->load()) {
                                 wait.expires_after(5ms);
                                 co_await wait.async_wait(asio::use_awaitable);
                               }
                               Response res(200);
                               res.body = FileBody{std::move(handle), 0, static_cast<std::uint64_t>(st.st_size)};
                               co_return res;
                             });
                           }),
      three_lan_peers, options);

  H2Client c(server.port(), "127.0.0.2");
  c.submit_get("/health");
  ASSERT_TRUE(c.run_until([&] { return c.answered() == 1; }));
  const auto before = testing::open_descriptors();
  std::vector<std::int32_t> ids;
  for (std::size_t i = 0; i < kStreams; ++i) ids.push_back(c.submit_get("/held"));
  c.send_only();
  ASSERT_TRUE(testing::wait_until([&] { return opened->load() == kStreams; }, kLongWait)) << opened->load();
  EXPECT_LE(testing::open_descriptors(), before + kPerPeer) << "before: " << before;
  EXPECT_LE(options.descriptor_budget->held_by(asio::ip::make_address(testing::kLanPeer)), kPerPeer);

  released->store(true);
  ASSERT_TRUE(c.run_until(
      [&] { return std::all_of(c.answers_.begin(), c.answers_.end(), [](const auto& a) { return a.second.closed; }); },
      kLongWait));
  for (const auto id : ids) EXPECT_TRUE(c.answers_[id].body == bytes) << id << ": " << c.answers_[id].body.size();
}

TEST(LanDescriptors, AFileChangedWhileItsDescriptorWasClosedEndsItsAnswerInsteadOfSendingOtherBytes) {
  TempDir dir;
  const fs::path root = dir.path() / "files";
  fs::create_directories(root);
  const std::string old_bytes = budget_bytes(30000, 'o');
  for (const char* name : {"replaced", "removed", "rewritten", "kept", "last"}) write_file(root / name, old_bytes);
  FileServer s(dir.path(), root, /*total=*/16, /*per_peer=*/1);

  H2Client c(s.port(), "127.0.0.2", /*initial_window=*/0);
  std::map<std::string, std::int32_t> ids;
  for (const char* name : {"replaced", "removed", "rewritten"}) ids[name] = c.submit_get(std::string("/files/") + name);
  ASSERT_TRUE(c.run_until([&] { return c.answered() == 3; }, kLongWait));
  // Two more answers take the peer's one descriptor: the first three wait with theirs closed.
  for (const char* name : {"kept", "last"}) ids[name] = c.submit_get(std::string("/files/") + name);
  ASSERT_TRUE(c.run_until([&] { return c.answered() == 5; }, kLongWait));
  ASSERT_EQ(s.budget->held(), 1u);

  const std::string new_bytes = budget_bytes(30000, 'n');
  write_file(root / "replaced.new", new_bytes);
  fs::rename(root / "replaced.new", root / "replaced");
  fs::remove(root / "removed");
  {  // the same file, rewritten in place with bytes of the same length
    write_file(root / "rewritten", new_bytes);
    const timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "rewritten").c_str(), later, 0), 0);
  }

  c.set_stream_window(1 << 20);
  ASSERT_TRUE(c.run_until(
      [&] { return std::all_of(c.answers_.begin(), c.answers_.end(), [](const auto& a) { return a.second.closed; }); },
      kLongWait));
  for (const char* name : {"replaced", "removed", "rewritten"}) {
    const auto& a = c.answers_[ids[name]];
    EXPECT_EQ(a.error, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR)) << name;
    EXPECT_TRUE(a.body.empty()) << name << ": " << a.body.size() << " bytes";
  }
  for (const char* name : {"kept", "last"}) {
    const auto& a = c.answers_[ids[name]];
    EXPECT_EQ(a.error, 0u) << name;
    EXPECT_TRUE(a.body == old_bytes) << name << ": " << a.body.size() << " bytes";
  }
}

TEST(LanDescriptors, Http1ReadersThatStopKeepFewDescriptorsAndGetTheWholeFileOnceTheyRead) {
  TempDir dir;
  const fs::path root = dir.path() / "files";
  fs::create_directories(root);
  // Far more than the sockets' buffers take: the server's writes wait for the reader.
  const std::string video = budget_bytes(24 * 1024 * 1024, 'v');
  write_file(root / "clip.mp4", video);
  constexpr std::size_t kTotal = 4;
  FileServer s(dir.path(), root, kTotal, /*per_peer=*/2);

  std::vector<std::unique_ptr<HttpClient>> readers;
  for (const char* from : {"127.0.0.2", "127.0.0.3"})
    for (int i = 0; i < 6; ++i) {
      readers.push_back(std::make_unique<HttpClient>(s.port(), from));
      ASSERT_EQ(readers.back()->get("/health").status, 200u);
    }
  const auto before = testing::open_descriptors();
  std::vector<std::string> received(readers.size());
  for (std::size_t i = 0; i < readers.size(); ++i) {
    readers[i]->send_raw("GET /files/clip.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The answer has begun (its file is open), then the reader stops.
    char buf[4096];
    received[i].append(buf, readers[i]->socket().read_some(asio::buffer(buf)));
  }
  // Each answer fills its socket and waits; their files are closed but the budget's.
  EXPECT_TRUE(testing::wait_until([&] { return testing::open_descriptors() <= before + kTotal; }, 60000))
      << testing::open_descriptors() << " open, " << before << " before";
  EXPECT_EQ(HttpClient(s.port()).get("/health").status, 200u);

  const std::string head_end = "\r\n\r\n";
  for (std::size_t i = 0; i < readers.size(); ++i) {
    auto& got = received[i];
    std::size_t body_at = std::string::npos;
    char buf[64 * 1024];
    boost::system::error_code ec;
    while (!ec && (body_at == std::string::npos || got.size() < body_at + video.size())) {
      got.append(buf, readers[i]->socket().read_some(asio::buffer(buf), ec));
      if (body_at == std::string::npos && got.find(head_end) != std::string::npos)
        body_at = got.find(head_end) + head_end.size();
    }
    ASSERT_NE(body_at, std::string::npos) << got.substr(0, 200);
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 200);
    EXPECT_TRUE(got.compare(body_at, std::string::npos, video) == 0) << got.size() - body_at << " bytes";
  }
}

// A connection from `from` that is answered; false when the server closed it at accept.
bool served(std::uint16_t port, const char* from) {
  try {
    return HttpClient(port, from).get("/health").status == 200u;
  } catch (const std::exception&) {
    return false;
  }
}

// Whether the server has ended `c`'s connection, without waiting.
bool ended_by_server(HttpClient& c) {
  pollfd p{c.socket().native_handle(), POLLIN, 0};
  char byte;
  return ::poll(&p, 1, 0) == 1 && ::recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// The machines on the network hold at most the cap together. While it is full, one that holds its
// fair share gets no more, and one that holds less gets a place that the address holding the most
// gives up (its connection that moved no byte for longest). Loopback is never counted.
TEST(LanDescriptors, ConnectionsOfAllLanPeersTogetherAreCappedWhileLoopbackIsNever) {
  TempDir dir;
  ConnectionOptions o;
  o.max_lan_connections = 3;
  testing::TestServer server(testing::config_with(dir.path()), three_lan_peers, o);
  std::vector<std::unique_ptr<HttpClient>> lan;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3"}) {
    lan.push_back(std::make_unique<HttpClient>(server.port(), from));
    ASSERT_EQ(lan.back()->get("/health").status, 200u);
  }
  // A third for the first would take the cap alone; a second for the other would only swap the
  // two's places.
  EXPECT_FALSE(served(server.port(), "127.0.0.2"));
  EXPECT_FALSE(served(server.port(), "127.0.0.3"));
  std::vector<std::unique_ptr<HttpClient>> local;
  for (int i = 0; i < 10; ++i) {
    local.push_back(std::make_unique<HttpClient>(server.port()));
    EXPECT_EQ(local.back()->get("/health").status, 200u);
  }

  HttpClient fresh(server.port(), "127.0.0.4");
  EXPECT_EQ(fresh.get("/health").status, 200u);
  EXPECT_TRUE(testing::wait_until([&] { return ended_by_server(*lan[0]); }, kLongWait));
  EXPECT_FALSE(ended_by_server(*lan[1]));
  EXPECT_EQ(lan[1]->get("/health").status, 200u);
  EXPECT_EQ(lan[2]->get("/health").status, 200u);
  // The cap holds with the newcomer in it.
  EXPECT_FALSE(served(server.port(), "127.0.0.4"));
}

// Connections from 127.0.0.(10 + n) carry the address 10.7.0.(10 + n): as many machines of one
// network as a test needs.
PeerAddress numbered_lan_peers(const PeerAddress& real) {
  if (!real.ip.is_v4()) return real;
  const auto b = real.ip.to_v4().to_bytes();
  if (b[0] != 127 || b[3] < 10) return real;
  return PeerAddress{asio::ip::address_v4(asio::ip::address_v4::bytes_type{10, 7, 0, b[3]}), real.port};
}

// However many machines fill the cap with connections whose answers they never read, one that holds
// none gets a connection and its sign-in is answered.
TEST(LanDescriptors, AFreshAddressSignsInWhileManyAddressesFillTheCapWithStalledAnswers) {
  testing::AuthLibrary lib;
  ConnectionOptions o;
  o.max_lan_connections = 12;
  o.write_stall_timeout = std::chrono::minutes(10);
  RouterConfig config = testing::config_with(lib.dir(), [](Router& r) {
    r.post("/api/users/login",
           [](Request&) -> asio::awaitable<Response> { co_return text_response(200, "signed in"); });
  });
  config.access_control = access_control_layer(make_access_control_state(*lib.state));
  testing::TestServer server(std::move(config), numbered_lan_peers, o);

  // Six machines, two connections each, each with three answers behind a shut window.
  std::vector<std::unique_ptr<H2Client>> held;
  for (int a = 0; a < 6; ++a) {
    const std::string from = "127.0.0." + std::to_string(10 + a);
    for (int i = 0; i < 2; ++i) {
      auto c = std::make_unique<H2Client>(server.port(), from.c_str(), /*initial_window=*/0);
      for (int k = 0; k < 3; ++k) c->submit_get("/health");
      ASSERT_TRUE(c->run_until([&] { return c->answered() == 3; }, kLongWait)) << from;
      held.push_back(std::move(c));
    }
  }
  EXPECT_FALSE(served(server.port(), "127.0.0.10"));

  HttpClient fresh(server.port(), "127.0.0.40");
  const std::string sign_in = R"({"username":"ann","password":"correct horse"})";
  EXPECT_EQ(fresh.request("POST", "/api/users/login", {{"Content-Type", "application/json"}}, sign_in).status, 200u);
  // Its place came from one of the machines (all hold as many, all idle): one connection, no more.
  // Which one is the quietest's, and the peers' own frames decide that on a busy machine.
  auto ended = [&] {
    return std::count_if(held.begin(), held.end(), [](auto& c) { return c->server_closed(); });
  };
  EXPECT_TRUE(testing::wait_until([&] { return ended() >= 1; }, kLongWait));
  EXPECT_EQ(ended(), 1);
  EXPECT_EQ(testing::fetch(server.port(), "GET", "/health").status, 200u);
}

// Requests that stay busy until the test opens the gate: /api/wait is handled until then, /api/events
// streams its answer until then.
struct Gate {
  std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);

  static asio::awaitable<void> until(std::shared_ptr<std::atomic<bool>> open) {
    while (!open->load()) {
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  struct Frames {
    std::shared_ptr<std::atomic<bool>> open;
    bool sent = false;
    asio::awaitable<std::optional<std::string>> next_frame() {
      if (sent) co_return std::nullopt;
      co_await until(open);
      sent = true;
      co_return std::string("data: done\n\n");
    }
  };
  void routes(Router& r) const {
    r.get("/api/wait", [open = open, started = started](Request&) -> asio::awaitable<Response> {
      ++*started;
      co_await until(open);
      co_return text_response(200, "waited");
    });
    r.get("/api/events", [open = open, started = started](Request&) -> asio::awaitable<Response> {
      ++*started;
      co_return sse_response(std::make_shared<Frames>(Frames{open}));
    });
  }
  // A connection from `from` whose request `target` is being handled or answered.
  std::unique_ptr<HttpClient> busy(std::uint16_t port, const char* from, const char* target) const {
    const int before = started->load();
    auto c = std::make_unique<HttpClient>(port, from);
    c->send_raw(std::string("GET ") + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(testing::wait_until([&] { return started->load() > before; }, kLongWait)) << target;
    return c;
  }
  // Once the gate is open, whether `c`'s busy request was answered in full.
  static bool finished(HttpClient& c, const char* body) {
    try {
      return c.read_response().body == body;
    } catch (const std::exception&) {
      return false;
    }
  }
};

// A connection of `from` that is answered and then held idle; null when the server refused it.
std::unique_ptr<HttpClient> idle_connection(std::uint16_t port, const char* from) {
  try {
    auto c = std::make_unique<HttpClient>(port, from);
    if (c->get("/health").status == 200u) return c;
  } catch (const std::exception&) {
  }
  return nullptr;
}

// A full cap takes an idle connection of another address before one that is handling a request or
// streaming an answer, even of an address that holds more; among addresses that hold as many,
// the connection quiet longest goes, whatever the addresses' order.
TEST(LanDescriptors, AFullCapTakesAnIdleConnectionBeforeABusyOneAndTiesGoByQuiet) {
  testing::AuthLibrary lib;
  Gate gate;
  ConnectionOptions o;
  o.max_lan_connections = 4;
  o.write_stall_timeout = std::chrono::minutes(10);
  testing::TestServer server(testing::config_with(lib.dir(), [&](Router& r) { gate.routes(r); }),
                             numbered_lan_peers, o);
  std::vector<std::unique_ptr<HttpClient>> busy;
  busy.push_back(gate.busy(server.port(), "127.0.0.10", "/api/wait"));
  busy.push_back(gate.busy(server.port(), "127.0.0.10", "/api/events"));
  busy.push_back(gate.busy(server.port(), "127.0.0.10", "/api/wait"));
  auto idle = idle_connection(server.port(), "127.0.0.11");
  ASSERT_TRUE(idle);

  auto fresh = idle_connection(server.port(), "127.0.0.12");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(testing::wait_until([&] { return ended_by_server(*idle); }, kLongWait));
  gate.open->store(true);
  EXPECT_TRUE(Gate::finished(*busy[0], "waited"));
  EXPECT_TRUE(Gate::finished(*busy[1], "data: done\n\n"));
  EXPECT_TRUE(Gate::finished(*busy[2], "waited"));

  // Two addresses with two idle connections each; the higher one's have been quiet longer.
  testing::TestServer ties(testing::config_with(lib.dir()), numbered_lan_peers, o);
  std::vector<std::unique_ptr<HttpClient>> higher, lower;
  for (int i = 0; i < 2; ++i) higher.push_back(idle_connection(ties.port(), "127.0.0.21"));
  for (int i = 0; i < 2; ++i) lower.push_back(idle_connection(ties.port(), "127.0.0.20"));
  ASSERT_TRUE(higher[0] && higher[1] && lower[0] && lower[1]);
  ASSERT_TRUE(idle_connection(ties.port(), "127.0.0.22"));
  EXPECT_TRUE(testing::wait_until([&] { return ended_by_server(*higher[0]); }, kLongWait));
  EXPECT_FALSE(ended_by_server(*lower[0]));
  EXPECT_FALSE(ended_by_server(*lower[1]));
}

// A browser's connections (an event stream, a request in progress, idle page loads) stay while many
// machines fill the cap, keep reconnecting and keep arriving fresh; and its own reconnect is let in,
// though it holds more than any of them.
TEST(LanDescriptors, AViewerAtItsShareKeepsItsConnectionsBesideManyChurningAddresses) {
  testing::AuthLibrary lib;
  Gate gate;
  ConnectionOptions o;
  o.max_lan_connections = 20;
  o.write_stall_timeout = std::chrono::minutes(10);
  testing::TestServer server(testing::config_with(lib.dir(), [&](Router& r) { gate.routes(r); }),
                             numbered_lan_peers, o);
  const char* viewer = "127.0.0.10";
  auto events = gate.busy(server.port(), viewer, "/api/events");
  auto video = gate.busy(server.port(), viewer, "/api/wait");
  std::vector<std::unique_ptr<HttpClient>> pages;
  for (int i = 0; i < 4; ++i) {
    pages.push_back(idle_connection(server.port(), viewer));
    ASSERT_TRUE(pages.back());
  }

  // Eight machines that each want six, dropping their oldest and reconnecting, and a fresh one each
  // round.
  std::map<std::string, std::vector<std::unique_ptr<HttpClient>>> others;
  std::vector<std::unique_ptr<HttpClient>> fresh;
  for (int round = 0; round < 6; ++round) {
    for (int a = 0; a < 8; ++a) {
      const std::string from = "127.0.0." + std::to_string(20 + a);
      auto& held = others[from];
      std::erase_if(held, [](auto& c) { return ended_by_server(*c); });
      if (!held.empty()) held.erase(held.begin());
      for (int i = 0; held.size() < 6 && i < 6; ++i)
        if (auto c = idle_connection(server.port(), from.c_str())) held.push_back(std::move(c));
    }
    const std::string newcomer = "127.0.0." + std::to_string(40 + round);
    fresh.push_back(idle_connection(server.port(), newcomer.c_str()));
    EXPECT_TRUE(fresh.back()) << "round " << round;
    for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_FALSE(ended_by_server(*pages[i])) << "round " << round;
  }
  // It closes a page load's connection and opens another.
  pages.pop_back();
  pages.push_back(idle_connection(server.port(), viewer));
  ASSERT_TRUE(pages.back());
  for (auto& p : pages) EXPECT_EQ(p->get("/health").status, 200u);
  gate.open->store(true);
  EXPECT_TRUE(Gate::finished(*events, "data: done\n\n"));
  EXPECT_TRUE(Gate::finished(*video, "waited"));
}

// HTTP/2 streams of machines on the network count against a bound of their own, whatever the
// open-file limit: past an address's share, or its fair share of a full whole, a new stream is
// refused for the client to retry. Loopback is not counted; places come back as answers finish.
TEST(LanStreams, OpenStreamsOfLanPeersAreBoundedPerAddressAndInAllWhileLoopbackIsNot) {
  TempDir dir;
  ConnectionOptions o;
  o.lan_streams = 6;
  o.lan_streams_per_peer = 4;
  o.write_stall_timeout = std::chrono::minutes(10);
  testing::TestServer server(testing::config_with(dir.path()), three_lan_peers, o);
  auto ask = [](H2Client& c, int n) {
    for (int i = 0; i < n; ++i) c.submit_get("/health");
  };
  // Waits until every stream asked for is answered or refused.
  auto settle = [](H2Client& c) {
    return c.run_until([&] { return c.answered() + c.closed_with(NGHTTP2_REFUSED_STREAM) == c.answers_.size(); },
                       kLongWait);
  };

  // Behind a shut window: four are held, the rest refused.
  H2Client first(server.port(), "127.0.0.2", 0);
  ask(first, 6);
  ASSERT_TRUE(settle(first));
  EXPECT_EQ(first.answered(), 4u);
  EXPECT_EQ(first.closed_with(NGHTTP2_REFUSED_STREAM), 2u);
  // The second fills the whole and goes past it up to its fair share, three of six.
  H2Client second(server.port(), "127.0.0.3", 0);
  ask(second, 4);
  ASSERT_TRUE(settle(second));
  EXPECT_EQ(second.answered(), 3u);
  // A third that holds none is still served.
  H2Client third(server.port(), "127.0.0.4", 0);
  ask(third, 1);
  ASSERT_TRUE(settle(third));
  EXPECT_EQ(third.answered(), 1u);
  H2Client local(server.port(), nullptr, 0);
  ask(local, 20);
  ASSERT_TRUE(settle(local));
  EXPECT_EQ(local.answered(), 20u);

  // Once the first machine reads its answers, its places are free again.
  first.set_stream_window(1 << 20);
  auto all_closed = [&] {
    return std::all_of(first.answers_.begin(), first.answers_.end(), [](auto& a) { return a.second.closed; });
  };
  ASSERT_TRUE(first.run_until(all_closed, kLongWait));
  ask(first, 2);
  ASSERT_TRUE(settle(first));
  EXPECT_EQ(first.answered(), 6u);
  EXPECT_EQ(first.closed_with(NGHTTP2_REFUSED_STREAM), 2u);
}

// A stream's place comes back when the client resets the stream (whether its handler waits for a
// body or its answer waits for a window) and when its connection ends.
TEST(LanStreams, PlacesComeBackOnTheClientsResetAndAtTheConnectionsEnd) {
  TempDir dir;
  ConnectionOptions o;
  o.write_stall_timeout = std::chrono::minutes(10);
  o.body_timeout = std::chrono::minutes(10);
  o.body_whole_timeout = std::chrono::minutes(10);
  auto budget = o.stream_budget = std::make_shared<StreamBudget>(64, 16);
  auto sink = [](Router& r) {
    r.post("/api/sink", [](Request& req) -> asio::awaitable<Response> {
      co_return text_response(200, std::to_string(req.body.size()));
    });
  };
  testing::TestServer server(testing::config_with(dir.path(), sink), three_lan_peers, o);
  const auto lan = asio::ip::make_address(testing::kLanPeer);
  auto c = std::make_unique<H2Client>(server.port(), "127.0.0.2", /*initial_window=*/0);
  std::vector<std::int32_t> waiting_for_window, waiting_for_body;
  for (int i = 0; i < 3; ++i) waiting_for_window.push_back(c->submit_get("/health"));
  for (int i = 0; i < 3; ++i) waiting_for_body.push_back(c->submit("POST", "/api/sink", nullptr, /*stall=*/true));
  ASSERT_TRUE(c->run_until([&] { return c->answered() == 3 && budget->held_by(lan) == 6; }, kLongWait))
      << budget->held_by(lan);
  for (int i = 0; i < 2; ++i) {
    c->cancel(waiting_for_window[i]);
    c->cancel(waiting_for_body[i]);
  }
  EXPECT_TRUE(c->run_until([&] { return budget->held_by(lan) == 2; }, kLongWait)) << budget->held_by(lan);
  H2Client other(server.port(), "127.0.0.3", 0);
  for (int i = 0; i < 3; ++i) other.submit_get("/health");
  ASSERT_TRUE(other.run_until([&] { return other.answered() == 3; }, kLongWait));
  EXPECT_EQ(budget->held(), 5u);
  c.reset();
  EXPECT_TRUE(testing::wait_until([&] { return budget->held() == 3; }, kLongWait)) << budget->held();
}

// However many addresses come, one after another each taking all it may, the streams of all of them
// stay within the whole and its overflow (twice the whole), and an address that holds none still
// gets one. Without the overflow's bound, fair shares taken in turn add up to about the whole times
// 1 + ln(addresses / (whole / share)).
TEST(StreamBudget, ManyAddressesStayWithinTheBoundAndANewcomerStillGetsAStream) {
  constexpr std::size_t kWhole = 1024, kShare = 32;
  // Past about 320 addresses the overflow is spent and the bound refuses even a newcomer.
  const std::pair<int, bool> cases[] = {{16, true}, {32, true}, {64, true}, {128, true}, {254, true}, {600, false}};
  for (const auto& [addresses, newcomer_served] : cases) {
    SCOPED_TRACE(addresses);
    auto budget = std::make_shared<StreamBudget>(kWhole, kShare);
    ASSERT_EQ(budget->bound(), 2 * kWhole);
    std::vector<StreamBudget::Place> held;
    auto at = [](int n) { return asio::ip::address_v4(0x0a000000u + static_cast<unsigned>(n)); };
    for (int n = 1; n <= addresses; ++n)
      while (auto place = budget->take(at(n))) held.push_back(std::move(*place));
    // Those present try again: nothing more is let in.
    for (int n = 1; n <= addresses; ++n) EXPECT_FALSE(budget->take(at(n))) << n;
    EXPECT_LE(budget->held(), budget->bound());
    EXPECT_EQ(budget->held(), held.size());
    auto newcomer = budget->take(at(1000));
    EXPECT_EQ(newcomer.has_value(), newcomer_served);
    held.clear();
    newcomer.reset();
    EXPECT_EQ(budget->held(), 0u);
  }
}

TEST(LanDescriptors, AListenerOutOfDescriptorsWarnsOnceRetriesOnlyAfterPausesAndServesTheWaitingConnection) {
  TempDir dir;
  ConnectionOptions o;
  o.accept_error_pause = 50ms;
  auto failed_accepts = std::make_shared<std::atomic<std::size_t>>(0);
  auto count_failures = [failed_accepts](ServerConfig& c) {
    c.on_accept_failed = [failed_accepts] { ++*failed_accepts; };
  };
  testing::TestServer server(testing::config_with(dir.path()), {}, o, 0, count_failures);
  core::log::Capture log;
  // The client's socket exists before the descriptors run out; connecting takes none.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  timeval patience{120, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    tessara::testing::NoFreeDescriptors full;
    ASSERT_EQ(full.stopped_by(), EMFILE);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(testing::wait_until([&] { return log.contains("Out of open files"); }, kLongWait));
    // Room for several more attempts: they wait without a line each, and the listener, whose
    // connection stays waiting in the backlog, tries again only after each pause. However slow
    // the machine, attempts in a stretch of time are at most one more than the pauses it holds.
    const auto from = std::chrono::steady_clock::now();
    const std::size_t before = failed_accepts->load();
    std::this_thread::sleep_for(10 * o.accept_error_pause);
    const std::size_t attempts = failed_accepts->load() - before;
    const auto pauses = (std::chrono::steady_clock::now() - from) / o.accept_error_pause;
    EXPECT_LE(attempts, static_cast<std::size_t>(pauses) + 1);
  }
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(client);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_EQ(log.count("Out of open files"), 1u);
  // Served on: a later connection is accepted at once.
  EXPECT_EQ(testing::fetch(server.port(), "GET", "/health").status, 200u);
}

}  // namespace
}  // namespace tessara::server
