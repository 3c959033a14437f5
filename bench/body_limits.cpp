// Request bodies from callers without a credential, against the real program started on loopback:
// what a body of 2 MiB of '[' costs on the token check, /health beside 16 connections posting such
// bodies, and the resident memory while bodies of 2 MiB - 1 are held open on the login route
// (HTTP/1.1 and HTTP/2) and after they are let go. Every case starts each program given afresh (its
// own data folder and port), one after the other, so the builds compare in the same run.
//
//   build-o3/bench/bench_body_limits [--cases=cpu,read,...] NAME=PROGRAM [NAME=PROGRAM ...]
//
// With BENCH_LAN_PREFIX set (e.g. "10.203.0."), the program listens on the local network (its
// settings say so) and is reached at PREFIX1 from PREFIX2, PREFIX3, ...: callers on another machine
// for its access rules. Only inside a network namespace of its own: bench/body_limits_lan.sh.
//
// Cases (every loop is bounded; the clients stop by themselves):
//   cpu     8 POST /api/users/verify of 2 MiB of '[' one after another from 127.0.0.2: the server's
//           CPU time per request (all its threads, from /proc/<pid>/task/*/schedstat) and its peak
//           resident growth (VmHWM after a reset of the peak)
//   health  400 GET /health from 127.0.0.1 (none started after 90 s), idle and then while 16
//           connections from 127.0.0.2-5 post those bodies without pause (at most 2,000 each):
//           p50 / p99 / max, the server's CPU in cores during the window, posts answered
//   h1      10 addresses (127.0.0.2-11) x 8 connections: POST /api/users/login announcing
//           2 MiB - 1 bytes, all but the last byte sent, held open: resident size once the server
//           has read what it takes, its peak, and after the connections close (1 s and 5 s later)
//   h2      4 addresses (127.0.0.2-5) x 8 connections x 2 streams, the same bodies over HTTP/2
//           with prior knowledge (the per-connection buffer of 4 MiB takes two of them)
//   read    8 POST /api/network/verify-handshake of a 2 MiB JSON string from 127.0.0.1 (this machine:
//           the route's own 2 MiB limit): the server's CPU time per post, all of it read
//   deny    (LAN) 16 connections from one address send the head of POST /api/settings/video-info
//           announcing 2 MiB and one byte, and hold; then another address signs in (a wrong
//           password: 401 when served, 503 when the shared bound is taken)
//   heads   10 addresses x 64 HTTP/2 connections x 100 POST /api/users/login streams, heads only
//           (no credential, no data), held: RSS base, held, peak, the streams kept and refused, a
//           sign-in from another address meanwhile, and RSS 1 s, 5 s and 20 s after the peers left
//   stall   (LAN) 64 addresses each: 3 HTTP/2 connections with SETTINGS_INITIAL_WINDOW_SIZE 0 and
//           100 GET /health streams (answers that can never send their DATA), one with 100
//           POST /api/settings/video-info and one with 100 POST /api/users/login streams whose bodies
//           never come; then HTTP/1.1 connections with 700, 40 and 0 bytes of a video-info body
//           from each (the shared bound left full to its last byte); then 5 sign-ins (wrong
//           password) and 5 token checks from another address, each timed
//   signin  (LAN) 200 addresses, one HTTP/2 connection each holding 5 POST /api/users/login heads
//           whose bodies never come (refused ones sent again): 5 wrong-password sign-ins over
//           HTTP/1.1 and 5 over HTTP/2 from two other addresses, each timed (BENCH_SIGNIN_ADDRESSES)
//   streams (LAN) 250 addresses, one after another, 6 HTTP/2 connections x 100 GET /health each
//           behind a shut window: the streams held at once against the bound, and a newcomer's
//           stream (BENCH_STREAM_ADDRESSES)
//   packed  server CPU per HTTP/2 stream whose head is one 4,000-byte field added to the HPACK
//           table and named 4,000 times (16 MB decoded), against one naming it once (20 each, a
//           connection each, from 127.0.0.2), and per connection that queues 50 of them at once;
//           then GET /api/images?per_page=100 from 127.0.0.1
//           (50, one after another) idle and while 40 connections from 127.0.0.2-11 send such
//           blocks without pause (a new connection whenever the server ends one; at most 60 s):
//           p50 / p95 and the server's cores during the run
//
// BENCH_LIBRARY=DIR: each program starts on a copy of the data folder DIR (e.g. written by
// `bench_image_list --write DIR 10 500`), so the image list has items to read.
// BENCH_SERVER_CPUS and BENCH_LOAD_CPUS (lists such as 0-3 and 4-7): the program and the image list's
// client run on the first cores, the packed case's 40 attacking connections on the second, as when
// the attackers are other machines. BENCH_PACKED_CONTROL=1: those connections go to a listener of the
// bench's own that accepts and closes, for what their loops alone do to the list.
// Loopback callers count as local: the shared bound on bodies from other machines does not apply
// to them; what they meet is each route's own body limit (and the trim after a burst).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "lan_peer.h"
#include "proc_memory.h"
#include "program_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace tessara::bench;

constexpr std::size_t kMiB = 1024 * 1024;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// ---- the server process --------------------------------------------------------------------------

std::string proc_path(pid_t pid, const std::string& rest) { return "/proc/" + std::to_string(pid) + "/" + rest; }

long rss_kib(pid_t pid) { return static_cast<long>(tessara::bench::status_kib("VmRSS", pid)); }
long peak_kib(pid_t pid) { return static_cast<long>(tessara::bench::status_kib("VmHWM", pid)); }
void reset_peak(pid_t pid) { tessara::bench::reset_peak_rss(pid); }

// CPU time of all the process's threads so far, in nanoseconds.
double cpu_ns(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(proc_path(pid, "task"), ec)) {
    std::ifstream in(t.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// Established connections to the server's port, and the bytes in their receive queues that the
// server has not read yet (/proc/net/tcp).
struct ServerSockets {
  int connections = 0;
  long unread = 0;
};
ServerSockets server_sockets(std::uint16_t port) {
  ServerSockets s;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues;
    f >> sl >> local >> remote >> st >> queues;
    const auto colon = local.find(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    if (st != "01" && st != "08") continue;  // ESTABLISHED, CLOSE_WAIT
    ++s.connections;
    s.unread += std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return s;
}

// The cores a list such as "0-3,6" names (empty when `list` is null or names none).
cpu_set_t cpus_of(const char* list, bool* any) {
  cpu_set_t set;
  CPU_ZERO(&set);
  *any = false;
  if (!list) return set;
  std::istringstream in(list);
  for (std::string part; std::getline(in, part, ',');) {
    const auto dash = part.find('-');
    const int lo = std::atoi(part.c_str());
    const int hi = dash == std::string::npos ? lo : std::atoi(part.c_str() + dash + 1);
    for (int c = lo; c <= hi && c < CPU_SETSIZE; ++c) {
      CPU_SET(c, &set);
      *any = true;
    }
  }
  return set;
}
// Keeps the calling thread (and what it starts from now on) on the cores the variable `var` names.
void pin_to(const char* var) {
  bool any = false;
  const cpu_set_t set = cpus_of(std::getenv(var), &any);
  if (any) ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

// ---- clients ---------------------------------------------------------------------------------

struct Latency {
  double p50 = 0, p99 = 0, max = 0;
  int failed = 0;
  std::size_t n = 0;
};
// At most `n` requests one after another, and none started after 90 s.
Latency health_latency(std::uint16_t port, int n) {
  std::vector<double> ms;
  Latency l;
  const auto end = Clock::now() + 90s;
  for (int i = 0; i < n && Clock::now() < end; ++i) {
    const auto t0 = Clock::now();
    if (exchange("127.0.0.1", port, kHealth) != 200) ++l.failed;
    ms.push_back(ms_since(t0));
  }
  std::sort(ms.begin(), ms.end());
  l.n = ms.size();
  l.p50 = ms[ms.size() / 2];
  l.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  l.max = ms.back();
  return l;
}

// Waits (at most `limit`) until every connection to the server has been read to its end.
void wait_read(std::uint16_t port, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end && server_sockets(port).unread > 0) std::this_thread::sleep_for(20ms);
}
// Waits (at most `limit`) until the server holds no connection on its port.
void wait_no_connections(std::uint16_t port, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end && server_sockets(port).connections > 0) std::this_thread::sleep_for(20ms);
}

// ---- HTTP/2 held uploads -----------------------------------------------------------------------

// One round of an HTTP/2 client on `fd`: sends what `session` has queued, then waits (at most 50 ms)
// for the server and feeds what came.
enum class H2Step { Failed, Quiet, Read };
H2Step h2_step(int fd, nghttp2_session* session, std::vector<std::uint8_t>& buf) {
  const std::uint8_t* data;
  for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;)
    if (!send_all(fd, reinterpret_cast<const char*>(data), static_cast<std::size_t>(n))) return H2Step::Failed;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 50) <= 0) return H2Step::Quiet;
  const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
  if (got <= 0 || nghttp2_session_mem_recv(session, buf.data(), static_cast<std::size_t>(got)) < 0) return H2Step::Failed;
  return H2Step::Read;
}

// Sends what the session has, then reads what comes until the server has been quiet for 300 ms (at
// most 30 s) or the connection fails.
void pump_until_quiet(int fd, nghttp2_session* session) {
  if (fd < 0) return;
  const auto end = Clock::now() + 30s;
  auto quiet_since = Clock::now();
  std::vector<std::uint8_t> buf(64 * 1024);
  while (Clock::now() < end && Clock::now() - quiet_since < 300ms) {
    const H2Step step = h2_step(fd, session, buf);
    if (step == H2Step::Failed) return;
    if (step == H2Step::Read) quiet_since = Clock::now();
  }
}

// One HTTP/2 connection with `streams` uploads of `body`, each sent but for its last byte.
class H2Held {
 public:
  H2Held(const char* from, std::uint16_t port, const std::string& body, int streams) : body_(body) {
    fd_ = connect_from(from, port);
    if (fd_ < 0) return;
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    const std::string length = std::to_string(body_.size());
    const std::string post = "POST", scheme = "http", authority = "127.0.0.1", path = "/api/users/login",
                      type = "application/json";
    for (int i = 0; i < streams; ++i) {
      uploads_.push_back(std::make_unique<Upload>(Upload{this, 0, false, false, 0}));
      nghttp2_nv hdrs[] = {nv(":method", post), nv(":scheme", scheme), nv(":authority", authority),
                           nv(":path", path),   nv("content-type", type), nv("content-length", length)};
      nghttp2_data_provider prd;
      prd.source.ptr = uploads_.back().get();
      prd.read_callback = read_upload;
      uploads_.back()->id = nghttp2_submit_request(session_, nullptr, hdrs, 6, &prd, uploads_.back().get());
    }
  }
  ~H2Held() {
    if (session_) nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Exchanges frames until every stream has sent all but its last byte or has been closed (at most
  // 60 s).
  void pump() {
    if (fd_ < 0) return;
    const auto end = Clock::now() + 60s;
    std::vector<std::uint8_t> buf(64 * 1024);
    while (!settled() && Clock::now() < end)
      if (h2_step(fd_, session_, buf) == H2Step::Failed) return broken();
  }

  int held() const {
    return static_cast<int>(std::count_if(uploads_.begin(), uploads_.end(), [](const auto& u) { return u->deferred && !u->closed; }));
  }
  // Streams the server answered (with their status) or reset before the body was whole.
  int answered() const { return static_cast<int>(uploads_.size()) - held(); }
  int status_count(int status) const {
    return static_cast<int>(std::count_if(uploads_.begin(), uploads_.end(), [&](const auto& u) { return u->status == status; }));
  }

 private:
  struct Upload {
    H2Held* owner;
    std::size_t sent;
    bool deferred;  // all but the last byte sent
    bool closed;
    int status;
    std::int32_t id = 0;
  };
  bool settled() const {
    return std::all_of(uploads_.begin(), uploads_.end(), [](const auto& u) { return u->deferred || u->closed; });
  }
  void broken() {
    for (auto& u : uploads_) u->closed = true;
  }
  static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t*,
                             nghttp2_data_source* source, void*) {
    auto* up = static_cast<Upload*>(source->ptr);
    const std::size_t keep = up->owner->body_.size() - 1;
    if (up->sent >= keep) {
      up->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(length, keep - up->sent);
    std::memcpy(buf, up->owner->body_.data() + up->sent, n);
    up->sent += n;
    return static_cast<ssize_t>(n);
  }
  Upload* find(std::int32_t id) {
    for (auto& u : uploads_)
      if (u->id == id) return u.get();
    return nullptr;
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t nl,
                       const std::uint8_t* value, std::size_t vl, std::uint8_t, void* self) {
    if (std::string_view(reinterpret_cast<const char*>(name), nl) != ":status") return 0;
    if (auto* u = static_cast<H2Held*>(self)->find(f->hd.stream_id))
      u->status = std::atoi(std::string(reinterpret_cast<const char*>(value), vl).c_str());
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* self) {
    if (auto* u = static_cast<H2Held*>(self)->find(id)) u->closed = true;
    return 0;
  }

  const std::string& body_;
  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::vector<std::unique_ptr<Upload>> uploads_;
};

// One HTTP/2 connection with `streams` POST /api/users/login streams of heads only (no credential,
// no data, never ended), held open.
class H2Heads {
 public:
  H2Heads(const char* from, std::uint16_t port, int streams) {
    fd_ = connect_from(from, port);
    if (fd_ < 0) return;
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    nghttp2_nv hdrs[] = {nv(":method", "POST"), nv(":scheme", "http"), nv(":authority", "bench"),
                         nv(":path", "/api/users/login"), nv("content-type", "application/json")};
    for (int i = 0; i < streams; ++i) nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr, hdrs, 5, nullptr);
    streams_ = streams;
  }
  ~H2Heads() {
    if (session_) nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }
  // Sends every head, then reads until the server has been quiet.
  void pump() { pump_until_quiet(fd_, session_); }
  int refused() const { return refused_; }
  int kept() const { return fd_ < 0 ? 0 : streams_ - closed_; }

 private:
  static int on_close(nghttp2_session*, std::int32_t, std::uint32_t error, void* self) {
    auto* h = static_cast<H2Heads*>(self);
    ++h->closed_;
    if (error == NGHTTP2_REFUSED_STREAM) ++h->refused_;
    return 0;
  }
  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  int streams_ = 0, closed_ = 0, refused_ = 0;
};

// ---- cases -------------------------------------------------------------------------------------

const std::string& brackets() {
  static const std::string b(2 * kMiB, '[');
  return b;
}

void case_cpu(const char* name, Program& p) {
  constexpr int kPosts = 8;
  const std::string head = post_head("/api/users/verify", brackets().size());
  exchange("127.0.0.2", p.port(), head, brackets());  // warm-up
  std::this_thread::sleep_for(500ms);
  reset_peak(p.pid());
  const long rss0 = rss_kib(p.pid());
  const double cpu0 = cpu_ns(p.pid());
  std::vector<double> ms;
  std::vector<int> statuses;
  for (int i = 0; i < kPosts; ++i) {
    const auto t0 = Clock::now();
    statuses.push_back(exchange("127.0.0.2", p.port(), head, brackets()));
    ms.push_back(ms_since(t0));
  }
  const double cpu_ms = (cpu_ns(p.pid()) - cpu0) / 1e6 / kPosts;
  std::sort(ms.begin(), ms.end());
  std::printf("%-8s cpu     2 MiB of '[' to /api/users/verify: status %d, server CPU %.2f ms per post, wall p50 %.1f ms, "
              "peak growth %ld MiB\n",
              name, statuses.front(), cpu_ms, ms[ms.size() / 2], (peak_kib(p.pid()) - rss0) / 1024);
}

void case_health(const char* name, Program& p) {
  constexpr int kSamples = 400, kPosters = 16, kMaxPosts = 2000;
  health_latency(p.port(), 50);  // warm-up
  const Latency idle = health_latency(p.port(), kSamples);
  const std::string head = post_head("/api/users/verify", brackets().size());
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, answered{0}, ok_statuses{0};
  std::mutex status_mutex;
  std::vector<int> seen;
  std::vector<std::thread> posters;
  for (int i = 0; i < kPosters; ++i)
    posters.emplace_back([&, from = address(2 + i % 4)] {
      for (int n = 0; n < kMaxPosts && !stop.load(); ++n) {
        const int status = exchange(from.c_str(), p.port(), head, brackets());
        ++sent;
        if (status) ++answered;
        std::lock_guard lock(status_mutex);
        if (std::find(seen.begin(), seen.end(), status) == seen.end()) seen.push_back(status);
      }
    });
  // Sampling starts once the posts are under way.
  for (int i = 0; i < 6000 && sent.load() < kPosters; ++i) std::this_thread::sleep_for(10ms);
  const int sent0 = sent.load();
  const double cpu0 = cpu_ns(p.pid());
  const auto t0 = Clock::now();
  const Latency busy = health_latency(p.port(), kSamples);
  const double window_ms = ms_since(t0);
  const double cores = (cpu_ns(p.pid()) - cpu0) / 1e6 / window_ms;
  const int during = sent.load() - sent0;
  stop = true;
  for (auto& t : posters) t.join();
  std::string statuses;
  for (int s : seen) {
    if (!statuses.empty()) statuses += ',';
    statuses += std::to_string(s);
  }
  std::printf("%-8s health  idle p50 %.2f / p99 %.2f / max %.1f ms; 16 posters: p50 %.2f / p99 %.2f / max %.1f ms "
              "(%zu requests, %d failed), server %.2f cores, %d posts in %.1f s (%.0f/s), statuses %s\n",
              name, idle.p50, idle.p99, idle.max, busy.p50, busy.p99, busy.max, busy.n, busy.failed, cores, during,
              window_ms / 1000, during / (window_ms / 1000), statuses.c_str());
}

void case_read(const char* name, Program& p) {
  constexpr int kPosts = 8;
  const std::string body = R"({"x":")" + std::string(2 * kMiB - 8, 'a') + "\"}";
  const std::string head = post_head("/api/network/verify-handshake", body.size());
  exchange("127.0.0.1", p.port(), head, body);  // warm-up
  std::this_thread::sleep_for(500ms);
  const double cpu0 = cpu_ns(p.pid());
  std::vector<double> ms;
  int status = 0;
  for (int i = 0; i < kPosts; ++i) {
    const auto t0 = Clock::now();
    status = exchange("127.0.0.1", p.port(), head, body);
    ms.push_back(ms_since(t0));
  }
  const double cpu_ms = (cpu_ns(p.pid()) - cpu0) / 1e6 / kPosts;
  std::sort(ms.begin(), ms.end());
  std::printf("%-8s read    2 MiB JSON string to /api/network/verify-handshake from 127.0.0.1: status %d, server CPU "
              "%.2f ms per post, wall p50 %.1f ms\n",
              name, status, cpu_ms, ms[ms.size() / 2]);
  // The same bodies written a LAN segment (1,448 bytes) at a time, as they arrive from another machine.
  const double cpu1 = cpu_ns(p.pid());
  for (int i = 0; i < kPosts; ++i) {
    const int fd = connect_from("127.0.0.1", p.port());
    if (fd < 0) continue;
    bool ok = send_all(fd, head.data(), head.size());
    for (std::size_t off = 0; ok && off < body.size(); off += 1448)
      ok = send_all(fd, body.data() + off, std::min<std::size_t>(1448, body.size() - off));
    status = read_status(fd);
    ::close(fd);
  }
  std::printf("%-8s read    the same in writes of 1,448 bytes: status %d, server CPU %.2f ms per post\n", name, status,
              (cpu_ns(p.pid()) - cpu1) / 1e6 / kPosts);
}

// A sign-in with a wrong password from address `from`: 401 when it is served.
int sign_in(const std::string& from, std::uint16_t port) {
  const std::string body = R"({"username":"nobody","password":"wrong"})";
  return exchange(from.c_str(), port, post_head("/api/users/login", body.size()), body);
}

void case_deny(const char* name, Program& p) {
  constexpr int kHolders = 16;
  std::vector<int> fds;
  const std::string head = post_head("/api/settings/video-info", 2 * kMiB, false);
  const std::string from = address(2);
  for (int i = 0; i < kHolders; ++i) {
    const int fd = connect_from(from.c_str(), p.port());
    if (fd >= 0 && send_all(fd, head.data(), head.size()) && send_all(fd, "{", 1)) fds.push_back(fd);
  }
  wait_read(p.port(), 60s);
  std::this_thread::sleep_for(200ms);
  int answered_413 = 0;
  for (int fd : fds) {
    pollfd pf{fd, POLLIN, 0};
    char buf[64] = {};
    if (::poll(&pf, 1, 1000) > 0 && ::recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT) > 12 &&
        std::strncmp(buf + 9, "413", 3) == 0)
      ++answered_413;
  }
  std::string statuses;
  for (int i = 0; i < 5; ++i) {
    if (i) statuses += ',';
    statuses += std::to_string(sign_in(address(3), p.port()));
  }
  for (int fd : fds) ::close(fd);
  std::printf("%-8s deny    %zu connections from %s hold 1 byte of an announced 2 MiB (%d answered 413); sign-ins from "
              "%s meanwhile: %s\n",
              name, fds.size(), from.c_str(), answered_413, address(3).c_str(), statuses.c_str());
}

struct Memory {
  long base = 0, held = 0, peak = 0, after1 = 0, after5 = 0;
};
void report_memory(const char* name, const char* what, const Memory& m, const std::string& detail) {
  std::printf("%-8s %-7s RSS base %ld MiB, held %ld MiB, peak %ld MiB, after 1 s %ld MiB, after 5 s %ld MiB; %s\n", name,
              what, m.base / 1024, m.held / 1024, m.peak / 1024, m.after1 / 1024, m.after5 / 1024, detail.c_str());
}
// What is held is measured once the server has read what it takes; the rest after `release` and
// once the server holds no connection.
template <class Release>
Memory measure_release(Program& p, long base, Release release) {
  Memory m;
  m.base = base;
  wait_read(p.port(), 60s);
  m.held = rss_kib(p.pid());
  m.peak = peak_kib(p.pid());
  release();
  wait_no_connections(p.port(), 60s);
  std::this_thread::sleep_for(1s);
  m.after1 = rss_kib(p.pid());
  std::this_thread::sleep_for(4s);
  m.after5 = rss_kib(p.pid());
  return m;
}

void case_heads(const char* name, Program& p) {
  constexpr int kAddresses = 10, kEach = 64, kStreams = 100;
  std::this_thread::sleep_for(500ms);
  const long base = rss_kib(p.pid());
  reset_peak(p.pid());
  std::vector<std::unique_ptr<H2Heads>> conns(kAddresses * kEach);
  std::vector<std::thread> senders;
  for (int a = 0; a < kAddresses; ++a)
    senders.emplace_back([&, a, from = address(2 + a)] {
      for (int i = 0; i < kEach; ++i) {
        auto c = std::make_unique<H2Heads>(from.c_str(), p.port(), kStreams);
        c->pump();
        conns[a * kEach + i] = std::move(c);
      }
    });
  for (auto& t : senders) t.join();
  wait_read(p.port(), 60s);
  std::this_thread::sleep_for(1s);
  int kept = 0, refused = 0;
  for (const auto& c : conns) {
    kept += c->kept();
    refused += c->refused();
  }
  const long held = rss_kib(p.pid());
  const long peak = peak_kib(p.pid());
  const int login = sign_in(address(2 + kAddresses), p.port());
  conns.clear();
  wait_no_connections(p.port(), 60s);
  long after[3];
  const int at[3] = {1, 5, 20};
  for (int i = 0, slept = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(at[i] - slept));
    slept = at[i];
    after[i] = rss_kib(p.pid());
  }
  std::printf("%-8s heads   %d streams: %d kept, %d refused; sign-in from another address meanwhile %d; RSS base %ld, "
              "held %ld, peak %ld, after 1 s %ld, 5 s %ld, 20 s %ld MiB\n",
              name, kAddresses * kEach * kStreams, kept, refused, login, base / 1024, held / 1024, peak / 1024,
              after[0] / 1024, after[1] / 1024, after[2] / 1024);
}

std::string login_body() { return R"({"username":"bench","password":")" + std::string(2 * kMiB - 1 - 34, 'x') + "\"}"; }

void case_h1(const char* name, Program& p) {
  constexpr int kAddresses = 10, kEach = 8;
  const std::string body = login_body();
  const std::string head = post_head("/api/users/login", body.size(), false);
  std::this_thread::sleep_for(500ms);
  const long base = rss_kib(p.pid());
  reset_peak(p.pid());
  std::vector<int> fds(kAddresses * kEach, -1);
  std::atomic<int> whole_sent{0};
  std::vector<std::thread> senders;
  for (int a = 0; a < kAddresses; ++a)
    senders.emplace_back([&, a, from = address(2 + a)] {
      for (int i = 0; i < kEach; ++i) {
        const int fd = connect_from(from.c_str(), p.port());
        fds[a * kEach + i] = fd;
        if (fd >= 0 && send_all(fd, head.data(), head.size()) && send_all(fd, body.data(), body.size() - 1))
          ++whole_sent;
      }
    });
  for (auto& t : senders) t.join();
  wait_read(p.port(), 60s);
  int open = 0, answered_413 = 0, closed = 0;
  for (int fd : fds) {
    if (fd < 0) continue;
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 0) == 0) {
      ++open;  // nothing from the server: still held
      continue;
    }
    char buf[64] = {};
    if (::recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT) > 12 && std::strncmp(buf + 9, "413", 3) == 0) {
      ++answered_413;
    } else {
      ++closed;
    }
  }
  const Memory m = measure_release(p, base, [&] {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  });
  report_memory(name, "h1", m,
                std::to_string(kAddresses * kEach) + " connections: " + std::to_string(whole_sent.load()) +
                    " sent all but the last byte; then " + std::to_string(open) + " open, " +
                    std::to_string(answered_413) + " answered 413, " + std::to_string(closed) + " closed otherwise");
}

void case_h2(const char* name, Program& p) {
  constexpr int kAddresses = 4, kEach = 8, kStreams = 2;
  const std::string body = login_body();
  std::this_thread::sleep_for(500ms);
  const long base = rss_kib(p.pid());
  reset_peak(p.pid());
  std::vector<std::unique_ptr<H2Held>> conns(kAddresses * kEach);
  std::vector<std::thread> senders;
  for (int a = 0; a < kAddresses; ++a)
    senders.emplace_back([&, a, from = address(2 + a)] {
      for (int i = 0; i < kEach; ++i) {
        auto c = std::make_unique<H2Held>(from.c_str(), p.port(), body, kStreams);
        c->pump();
        conns[a * kEach + i] = std::move(c);
      }
    });
  for (auto& t : senders) t.join();
  wait_read(p.port(), 60s);
  int held = 0, answered = 0, answered_413 = 0;
  for (const auto& c : conns) {
    held += c->held();
    answered += c->answered();
    answered_413 += c->status_count(413);
  }
  const Memory m = measure_release(p, base, [&] { conns.clear(); });
  report_memory(name, "h2", m,
                std::to_string(kAddresses * kEach * kStreams) + " streams: " + std::to_string(held) +
                    " open with all but the last byte sent, " + std::to_string(answered) + " answered or reset (" +
                    std::to_string(answered_413) + " with 413)");
}

// ---- answers that cannot be sent, packed header blocks -------------------------------------------

// An HTTP/2 connection that sends `streams` requests at once and reads what comes; with `window` 0
// the server can send no answer's DATA.
class H2Burst {
 public:
  H2Burst(const char* from, std::uint16_t port, int streams, const char* method, const char* path,
          std::uint32_t window) {
    fd_ = connect_from(from, port);
    if (fd_ < 0) return;
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    streams_ = streams;
    nghttp2_settings_entry w{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &w, 1);
    const bool get = std::strcmp(method, "GET") == 0;
    nghttp2_nv hdrs[] = {nv(":method", method), nv(":scheme", "http"), nv(":authority", "bench"), nv(":path", path),
                         nv("content-type", "application/json")};
    // A GET ends with its head; the others' bodies never come.
    for (int i = 0; i < streams; ++i)
      nghttp2_submit_headers(session_, get ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, -1, nullptr, hdrs,
                             get ? 4 : 5, nullptr);
  }
  ~H2Burst() {
    if (session_) nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }
  // Sends every head, then reads until the server has been quiet.
  void pump() { pump_until_quiet(fd_, session_); }
  // Sends every head, then reads until each stream is answered or refused (at most 30 s).
  void settle() {
    if (fd_ < 0) return;
    const auto end = Clock::now() + 30s;
    std::vector<std::uint8_t> buf(64 * 1024);
    while (heads_ + refused_ < streams_ && Clock::now() < end)
      if (h2_step(fd_, session_, buf) == H2Step::Failed) return;
  }
  int heads() const { return heads_; }
  int refused() const { return refused_; }

 private:
  static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t*, std::size_t, std::uint8_t, void* self) {
    if (namelen == 7 && std::memcmp(name, ":status", 7) == 0) ++static_cast<H2Burst*>(self)->heads_;
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t, std::uint32_t error, void* self) {
    if (error == NGHTTP2_REFUSED_STREAM) ++static_cast<H2Burst*>(self)->refused_;
    return 0;
  }
  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  int heads_ = 0, refused_ = 0, streams_ = 0;
};

// One request with prior knowledge on a fresh HTTP/2 connection: its status, or 0 when the stream
// was reset or nothing came within 30 s.
int h2_exchange(const char* from, std::uint16_t port, const char* path, const std::string& body) {
  const int fd = connect_from(from, port);
  if (fd < 0) return 0;
  struct State {
    const std::string* body;
    std::size_t sent = 0;
    int status = 0;
    bool closed = false;
  } st{&body};
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name, std::size_t nl, const std::uint8_t* value,
              std::size_t vl, std::uint8_t, void* u) {
        if (nl == 7 && std::memcmp(name, ":status", 7) == 0)
          static_cast<State*>(u)->status = std::atoi(std::string(reinterpret_cast<const char*>(value), vl).c_str());
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, [](nghttp2_session*, std::int32_t, std::uint32_t error,
                                                                  void* u) {
    auto* s = static_cast<State*>(u);
    s->closed = true;
    if (error != NGHTTP2_NO_ERROR) s->status = 0;
    return 0;
  });
  nghttp2_session* session;
  nghttp2_session_client_new(&session, cbs, &st);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  const std::string length = std::to_string(body.size());
  nghttp2_nv hdrs[] = {nv(":method", "POST"), nv(":scheme", "http"),         nv(":authority", "bench"),
                       nv(":path", path),     nv("content-type", "application/json"), nv("content-length", length)};
  nghttp2_data_provider prd;
  prd.source.ptr = &st;
  prd.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                         nghttp2_data_source* source, void*) -> ssize_t {
    auto* s = static_cast<State*>(source->ptr);
    const std::size_t n = std::min(length, s->body->size() - s->sent);
    std::memcpy(buf, s->body->data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  };
  nghttp2_submit_request(session, nullptr, hdrs, 6, &prd, nullptr);
  const auto end = Clock::now() + 30s;
  std::vector<std::uint8_t> buf(64 * 1024);
  while (!st.closed && Clock::now() < end)
    if (h2_step(fd, session, buf) == H2Step::Failed) break;
  nghttp2_session_del(session);
  ::close(fd);
  return st.closed ? st.status : 0;
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// `count` wrong-password sign-ins over HTTP/1.1 or HTTP/2 from `from`, one after another:
// "401 12.3 ms, ..." and the slowest.
std::string timed_sign_ins(const std::string& from, std::uint16_t port, bool h2, int count, double* slowest) {
  const std::string body = R"({"username":"nobody","password":"wrong"})";
  std::string out;
  for (int i = 0; i < count; ++i) {
    const auto t = Clock::now();
    const int status = h2 ? h2_exchange(from.c_str(), port, "/api/users/login", body) : sign_in(from, port);
    const double ms = ms_since(t);
    *slowest = std::max(*slowest, ms);
    char item[48];
    std::snprintf(item, sizeof item, "%s%d %.1f ms", i ? ", " : "", status, ms);
    out += item;
  }
  return out;
}

// (LAN) BENCH_SIGNIN_ADDRESSES (default 200) addresses, one HTTP/2 connection each holding five
// POST /api/users/login heads whose bodies never come (those refused sent again, twice at most,
// on a new connection): the open routes' pool is full. Then wrong-password sign-ins from two other
// addresses, 5 over HTTP/1.1 and 5 over HTTP/2, each timed (and one of each before the load).
void case_signin(const char* name, Program& p) {
  const int addresses = env_int("BENCH_SIGNIN_ADDRESSES", 200);
  double idle_slowest = 0, h1_slowest = 0, h2_slowest = 0;
  const std::string idle = timed_sign_ins(address(addresses + 2), p.port(), false, 1, &idle_slowest) + "; " +
                           timed_sign_ins(address(addresses + 3), p.port(), true, 1, &idle_slowest);
  std::vector<std::unique_ptr<H2Heads>> conns;
  std::mutex mutex;
  int kept = 0, refused_last = 0;
  std::vector<std::thread> senders;
  constexpr int kThreads = 8;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int a = t; a < addresses; a += kThreads) {
        const std::string from = address(2 + a);
        int want = 5;
        for (int round = 0; round < 3 && want > 0; ++round) {
          auto c = std::make_unique<H2Heads>(from.c_str(), p.port(), want);
          c->pump();
          want = c->refused();
          std::lock_guard lock(mutex);
          kept += c->kept();
          if (round == 2) refused_last += c->refused();
          conns.push_back(std::move(c));
        }
      }
    });
  for (auto& t : senders) t.join();
  const std::string h1 = timed_sign_ins(address(addresses + 2), p.port(), false, 5, &h1_slowest);
  const std::string h2 = timed_sign_ins(address(addresses + 3), p.port(), true, 5, &h2_slowest);
  conns.clear();
  std::printf("%-8s signin  idle: %s; %d addresses hold %d sign-in heads (%d still refused after two resends); "
              "HTTP/1.1 from %s: %s (slowest %.1f ms); HTTP/2 from %s: %s (slowest %.1f ms)\n",
              name, idle.c_str(), addresses, kept, refused_last, address(addresses + 2).c_str(), h1.c_str(), h1_slowest,
              address(addresses + 3).c_str(), h2.c_str(), h2_slowest);
}

// (LAN) BENCH_STREAM_ADDRESSES (default 250) addresses, one after another (eight at a time), each
// with 6 HTTP/2 connections of 100 GET /health streams behind a shut window, so that each answer
// holds its stream: the streams the server keeps in all, against the whole (16,384) and the bound
// (twice the whole); then one stream from an address that holds none. All within the 60 s after
// which the server ends answers that cannot send (the time taken is printed).
void case_streams(const char* name, Program& p) {
  const int addresses = env_int("BENCH_STREAM_ADDRESSES", 250);
  constexpr int kConnections = 6, kStreams = 100;
  const auto start = Clock::now();
  std::vector<std::unique_ptr<H2Burst>> conns;
  std::mutex mutex;
  int kept = 0, refused = 0, most = 0;
  std::vector<std::thread> senders;
  constexpr int kThreads = 8;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int a = t; a < addresses; a += kThreads) {
        const std::string from = address(2 + a);
        int mine = 0;
        for (int i = 0; i < kConnections; ++i) {
          auto c = std::make_unique<H2Burst>(from.c_str(), p.port(), kStreams, "GET", "/health", 0);
          c->settle();
          mine += c->heads();
          std::lock_guard lock(mutex);
          kept += c->heads();
          refused += c->refused();
          conns.push_back(std::move(c));
        }
        std::lock_guard lock(mutex);
        most = std::max(most, mine);
      }
    });
  for (auto& t : senders) t.join();
  const double took = ms_since(start);
  H2Burst newcomer(address(addresses + 2).c_str(), p.port(), 1, "GET", "/health", 0);
  newcomer.settle();
  conns.clear();
  std::printf("%-8s streams %d addresses x %d connections x %d GET behind shut windows: %d held at once (%.2f x the "
              "whole of 16,384; bound 32,768), %d refused, the most of one address %d, in %.1f s; one stream from a "
              "new address: %s\n",
              name, addresses, kConnections, kStreams, kept, kept / 16384.0, refused, most, took / 1000,
              newcomer.heads() == 1 ? "answered" : "refused");
}

void case_stall(const char* name, Program& p) {
  constexpr int kAddresses = 64;
  std::vector<std::unique_ptr<H2Burst>> conns;
  std::vector<int> slow;
  std::mutex m;
  std::vector<std::thread> peers;
  // The server ends answers that cannot send after a minute: the sign-ins must come well before.
  const auto start = Clock::now();
  for (int a = 0; a < kAddresses; ++a)
    peers.emplace_back([&, from = address(4 + a)] {
      std::vector<std::unique_ptr<H2Burst>> mine;
      for (int i = 0; i < 3; ++i) mine.push_back(std::make_unique<H2Burst>(from.c_str(), p.port(), 100, "GET", "/health", 0));
      mine.push_back(std::make_unique<H2Burst>(from.c_str(), p.port(), 100, "POST", "/api/settings/video-info", 65535));
      mine.push_back(std::make_unique<H2Burst>(from.c_str(), p.port(), 100, "POST", "/api/users/login", 65535));
      for (auto& c : mine) c->pump();
      std::lock_guard lock(m);
      for (auto& c : mine) conns.push_back(std::move(c));
    });
  for (auto& t : peers) t.join();
  wait_read(p.port(), 60s);
  // Then HTTP/1.1 bodies take what the streams left of the shared bound, down to its last bytes:
  // from every address 700 bytes, then 40 (a wrong sign-in's body is 40), then heads alone (a
  // byte each), so that whatever streams fit, the bound ends full. Those that do not fit are
  // answered 503 and closed.
  int slow_503 = 0;
  for (const std::size_t bytes : {700, 40, 0, 0}) {
    const std::string partial = post_head("/api/settings/video-info", 8000, false) + std::string(bytes, ' ');
    std::vector<int> round;
    for (int a = 0; a < kAddresses; ++a) {
      const int fd = connect_from(address(4 + a).c_str(), p.port());
      if (fd >= 0 && send_all(fd, partial.data(), partial.size())) round.push_back(fd);
    }
    wait_read(p.port(), 60s);
    std::this_thread::sleep_for(300ms);
    for (int fd : round) {
      char buf[16] = {};
      if (::recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT) > 12 && std::strncmp(buf + 9, "503", 3) == 0) ++slow_503;
      slow.push_back(fd);
    }
  }
  int waiting = 0;
  for (int i = 0; i < static_cast<int>(conns.size()); i += 5)
    for (int k = 0; k < 3; ++k) waiting += conns[i + k]->heads();
  const double setup_s = ms_since(start) / 1000;
  std::string logins, verifies;
  std::vector<double> login_ms, verify_ms;
  const std::string verify_body = R"({"token":"made.up.token"})";
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    logins += (i ? "," : "") + std::to_string(sign_in(address(3), p.port()));
    login_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    verifies += (i ? "," : "") + std::to_string(exchange(address(3).c_str(), p.port(),
                                                        post_head("/api/users/verify", verify_body.size()), verify_body));
    verify_ms.push_back(ms_since(t0));
  }
  std::sort(login_ms.begin(), login_ms.end());
  std::sort(verify_ms.begin(), verify_ms.end());
  std::printf("%-8s stall   %d addresses (set up in %.1f s): %d answers waiting for a window, %zu connections; "
              "%d of the HTTP/1.1 bodies answered 503; sign-ins from %s: %s, median %.1f ms, slowest %.1f ms; token checks: %s, median %.1f ms, slowest %.1f ms "
              "(all done %.1f s after the start)\n",
              name, kAddresses, setup_s, waiting, conns.size() + slow.size(), slow_503, address(3).c_str(), logins.c_str(),
              login_ms[2], login_ms[4], verifies.c_str(), verify_ms[2], verify_ms[4], ms_since(start) / 1000);
  conns.clear();
  for (int fd : slow)
    if (fd >= 0) ::close(fd);
}

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string f;
  const auto n = payload.size();
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
  return f + payload;
}

// GET / whose head adds one 4,000-byte field to the HPACK table and then names it `refs` - 1 times
// more (its index, one byte each).
std::string packed_headers(int refs) {
  std::string b = "\x82\x86\x84";
  b += "\x01\x05" "bench";
  b += "\x40\x05" "x-pad";
  b += "\x7f\xa1\x1e";  // 4000
  b += std::string(4000, 'v');
  b += std::string(static_cast<std::size_t>(refs - 1), '\xbe');
  return b;
}
const std::string kPreface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + h2_frame(4, 0, 0, "");

// One connection: the preface and `blocks` such heads on streams 1, 3, ...; then reads until the
// server answers or resets the last of them or ends the connection (at most 30 s).
void send_packed(const char* from, std::uint16_t port, int refs, int blocks) {
  const int fd = connect_from(from, port);
  if (fd < 0) return;
  std::string out = kPreface;
  const std::string block = packed_headers(refs);
  for (int i = 0; i < blocks; ++i) out += h2_frame(1, 0x5, static_cast<std::uint32_t>(2 * i + 1), block);
  send_all(fd, out.data(), out.size());
  const std::uint32_t last = static_cast<std::uint32_t>(2 * blocks - 1);
  std::string in;
  char buf[16384];
  const auto end = Clock::now() + 30s;
  bool done = false;
  while (!done && Clock::now() < end) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    while (in.size() >= 9) {
      const std::size_t len = static_cast<std::uint8_t>(in[0]) << 16 | static_cast<std::uint8_t>(in[1]) << 8 |
                              static_cast<std::uint8_t>(in[2]);
      if (in.size() < 9 + len) break;
      const auto type = static_cast<std::uint8_t>(in[3]);
      std::uint32_t id = 0;
      for (int i = 5; i < 9; ++i) id = id << 8 | static_cast<std::uint8_t>(in[i]);
      if ((type == 1 || type == 3) && (id & 0x7fffffff) == last) done = true;
      if (type == 7) done = true;
      in.erase(0, 9 + len);
    }
  }
  ::close(fd);
}

void case_packed(const char* name, Program& p) {
  constexpr int kStreams = 20;
  send_packed("127.0.0.2", p.port(), 1, 1);  // warm-up
  double per[2];
  const int refs[2] = {1, 4000};
  for (int v = 0; v < 2; ++v) {
    const double c0 = cpu_ns(p.pid());
    for (int i = 0; i < kStreams; ++i) send_packed("127.0.0.2", p.port(), refs[v], 1);
    per[v] = (cpu_ns(p.pid()) - c0) / 1e6 / kStreams;
  }
  std::printf("%-8s packed  server CPU per stream: one reference %.2f ms, 4,000 references %.2f ms (%.1fx)\n", name,
              per[0], per[1], per[1] / per[0]);
  // A connection that queues 50 such blocks at once (as the attackers below do) and is ended.
  const double c50 = cpu_ns(p.pid());
  for (int i = 0; i < kStreams; ++i) send_packed("127.0.0.2", p.port(), 4000, 50);
  std::printf("%-8s packed  server CPU per connection of 50 such blocks: %.2f ms\n", name,
              (cpu_ns(p.pid()) - c50) / 1e6 / kStreams);
  const std::string list = "GET /api/images?per_page=100 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto lists = [&](int n) {
    std::vector<double> ms;
    const auto end = Clock::now() + 90s;
    int failed = 0;
    for (int i = 0; i < n && Clock::now() < end; ++i) {
      const auto t0 = Clock::now();
      if (exchange("127.0.0.1", p.port(), list) != 200) ++failed;
      ms.push_back(ms_since(t0));
    }
    std::sort(ms.begin(), ms.end());
    return std::tuple{ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], failed};
  };
  lists(5);
  const auto [idle50, idle95, idle_failed] = lists(50);
  std::atomic<bool> stop{false};
  std::atomic<long> blocks{0};
  std::vector<std::thread> load;
  const auto deadline = Clock::now() + 60s;
  // BENCH_PACKED_CONTROL=1: the attackers aim at a listener of the bench's own that accepts and
  // closes at once (on the program's cores), so what their loop alone costs the list shows.
  std::uint16_t target = p.port();
  int control = -1;
  std::thread refuser;
  if (std::getenv("BENCH_PACKED_CONTROL")) {
    control = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    socklen_t len = sizeof any;
    ::bind(control, reinterpret_cast<sockaddr*>(&any), len);
    ::listen(control, 128);
    ::getsockname(control, reinterpret_cast<sockaddr*>(&any), &len);
    target = ntohs(any.sin_port);
    refuser = std::thread([control] {
      for (int fd; (fd = ::accept4(control, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(fd);
    });
  }
  for (int c = 0; c < 40; ++c)
    load.emplace_back([&, from = address(2 + c % 10)] {
      pin_to("BENCH_LOAD_CPUS");
      while (!stop && Clock::now() < deadline) {
        send_packed(from.c_str(), target, 4000, 50);
        blocks += 50;
      }
    });
  std::this_thread::sleep_for(1s);
  const double c0 = cpu_ns(p.pid());
  const auto t0 = Clock::now();
  const auto [busy50, busy95, busy_failed] = lists(50);
  const double cores = (cpu_ns(p.pid()) - c0) / 1e6 / ms_since(t0);
  stop = true;
  for (auto& t : load) t.join();
  if (control >= 0) {
    ::shutdown(control, SHUT_RDWR);
    refuser.join();
    ::close(control);
  }
  std::printf("%-8s packed  image list p50 / p95: idle %.1f / %.1f ms, during 40 packed connections %.1f / %.1f ms "
              "(p95 %.1fx); server %.2f cores; %ld blocks sent; failed %d / %d\n",
              name, idle50, idle95, busy50, busy95, busy95 / idle95, cores, blocks.load(), idle_failed, busy_failed);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, fs::path>> programs;
  std::string cases = "cpu,read,health,h1,h2";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--cases=", 0) == 0) {
      cases = a.substr(8);
      continue;
    }
    const auto eq = a.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "usage: %s NAME=PROGRAM [NAME=PROGRAM ...]\n", argv[0]);
      return 2;
    }
    programs.emplace_back(a.substr(0, eq), a.substr(eq + 1));
  }
  if (programs.empty()) {
    std::fprintf(stderr, "usage: %s NAME=PROGRAM [NAME=PROGRAM ...]\n", argv[0]);
    return 2;
  }
  pin_to("BENCH_SERVER_CPUS");  // the programs start from this thread and keep its cores
  std::string t = (fs::temp_directory_path() / "tessara-bench-body-limits-XXXXXX").string();
  const fs::path scratch = ::mkdtemp(t.data());
  std::ifstream load("/proc/loadavg");
  std::string l1, l5, l15;
  load >> l1 >> l5 >> l15;
  std::printf("machine: %u cores; load average %s %s %s\n", std::thread::hardware_concurrency(), l1.c_str(),
              l5.c_str(), l15.c_str());
  int run = 0;
  cases.insert(cases.begin(), ',');
  cases.push_back(',');
  const std::pair<const char*, void (*)(const char*, Program&)> all[] = {
      {"cpu", case_cpu}, {"read", case_read}, {"health", case_health}, {"h1", case_h1},
      {"h2", case_h2},   {"deny", case_deny}, {"heads", case_heads}, {"stall", case_stall},
      {"packed", case_packed}, {"signin", case_signin}, {"streams", case_streams}};
  for (const auto& [case_name, c] : all) {
    std::string key(",");
    key.append(case_name).push_back(',');
    if (cases.find(key) == std::string::npos) continue;
    for (const auto& [name, exe] : programs) {
      Program p(exe, scratch / std::to_string(run++));
      c(name.c_str(), p);
      std::fflush(stdout);
    }
  }
  std::ifstream load2("/proc/loadavg");
  load2 >> l1 >> l5 >> l15;
  std::printf("load average at the end %s %s %s\n", l1.c_str(), l5.c_str(), l15.c_str());
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
