// Login over loopback through the real listener and route, beside the password hash it is built
// on, and the cost of eight logins hashing at once to everything else the server answers.
//
//   BM_Login                 POST /api/users/login with the right password (p50/p95 in counters)
//   BM_BareArgon2idHashRaw   argon2id_hash_raw with m=19456, t=2, p=1: the floor of one login
//   BM_HealthIdle            GET /health with nothing else running
//   BM_HealthWhileLogins     GET /health while 8 clients log in without pause
//
// Each login names another client in X-Forwarded-For (the listener's peer is loopback), so the
// five-per-address limit never refuses one.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <argon2.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_library.h"
#include "core/runtime.h"
#include "routes/users/login.h"
#include "server/listener.h"
#include "services/accounts/rate_limiter.h"
#include "services/accounts/secret_hash.h"

namespace {

using namespace tessara;
using Clock = std::chrono::steady_clock;

// The same text is hashed into the users row, sent by login_request and fed to the bare hash, so
// all three do the same work. It goes into the JSON body unescaped, so it must hold no quote or
// backslash.
constexpr const char* kPassword = "Correct1horse";

// One request on a fresh connection; the status code, or 0 when the exchange failed.
int request(std::uint16_t port, const std::string& text) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  // A connect failure or a short send skips the reading, and status stays 0, which callers see as
  // a failure because it is not 200.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    std::string reply;
    char buf[4096];
    // Reads until the peer closes, which is why both request texts carry Connection: close; a
    // connection kept alive would hold this loop open.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    // "HTTP/1.1 " is nine characters, so the code starts at offset 9, and more than 12 bytes means
    // its three digits have arrived: "HTTP/1.1 200 OK" gives 200, as atoi stops at the space.
    if (reply.size() > 12) status = std::atoi(reply.c_str() + 9);
  }
  if (fd >= 0) ::close(fd);
  return status;
}

std::string login_request(std::uint64_t client) {
  const std::string body = std::string(R"({"username":"bench","password":")") + kPassword + "\"}";
  return "POST /api/users/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Forwarded-For: 10." +
         std::to_string((client >> 16) & 255) + "." + std::to_string((client >> 8) & 255) + "." +
         std::to_string(client & 255) + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// Members are destroyed in reverse order, so the runtime goes before the library that its routes
// work on.
struct Server {
  bench::BenchLibrary lib;
  core::Runtime runtime{4};
  std::uint16_t port = 0;
  // Atomic because eight client threads may call login() at once, and each call must take a number
  // of its own.
  std::atomic<std::uint64_t> next_client{1};

  Server() {
    lib.state->signing_secret = "bench-signing-secret-0123456789abcdef0123456789abcdef";
    lib.state->rate_limiter = std::make_shared<services::RateLimiter>();
    lib.pool().get()->execute(
        "INSERT INTO users (username, password_hash, access_level, can_write) VALUES ('bench', ?1, 'local_network', 1)",
        services::hash_secret(kPassword, services::SecretKind::Password));
    // Tries 18650 to 18699 in turn and keeps the first port whose listener reports ready. Each
    // candidate gets up to 200 waits of 10 ms, about two seconds, before the next is tried.
    for (std::uint16_t candidate = 18650; candidate < 18700 && port == 0; ++candidate) {
      server::ServerConfig cfg;
      cfg.port = candidate;
      cfg.server_ready = std::make_shared<std::atomic<bool>>(false);
      cfg.router.data_dir = lib.root;
      auto state = lib.state;
      cfg.router.groups.push_back(server::RouteGroupSpec{
          "/api/users", [state](server::RouteGroup& g) { routes::users::register_login_routes(g, state); }});
      // A second owner of the flag, taken before cfg is moved away, so the wait below can still
      // read it.
      auto ready = cfg.server_ready;
      server::spawn_serve_http(runtime.executor(), std::move(cfg));
      for (int i = 0; i < 200 && !ready->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (ready->load()) port = candidate;
    }
    if (port == 0) std::abort();
  }
  int login() { return request(port, login_request(next_client++)); }
};

// Built on the first call and then shared. Callers fetch it before their timed loop, so the setup
// is not part of a sample.
Server& server_once() {
  static Server s;
  return s;
}

// Sorts the caller's samples in place. With 60 samples p50 is element 30 and p95 element 57; the
// min keeps the index inside the vector.
void report(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

void BM_Login(benchmark::State& state) {
  Server& s = server_once();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (s.login() != 200) state.SkipWithError("login refused");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  report(state, ms);
}
BENCHMARK(BM_Login)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);

void BM_BareArgon2idHashRaw(benchmark::State& state) {
  const std::array<unsigned char, 16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::array<unsigned char, 32> hash{};
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // The argument order is passes, memory in KiB, lanes: 2 passes over 19456 KiB (19 MiB) in one
    // lane.
    if (argon2id_hash_raw(2, 19456, 1, kPassword, std::char_traits<char>::length(kPassword), salt.data(), salt.size(),
                          hash.data(), hash.size()) != ARGON2_OK)
      state.SkipWithError("argon2id_hash_raw failed");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  report(state, ms);
}
BENCHMARK(BM_BareArgon2idHashRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);

// Only the /health requests are sampled; the logins are background load, and with logging_in at 0
// no thread starts and the wait is skipped.
void health(benchmark::State& state, int logging_in) {
  Server& s = server_once();
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < logging_in; ++i)
    clients.emplace_back([&] {
      while (!stop.load()) s.login();
    });
  if (logging_in > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the hashes are under way
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (request(s.port, kHealth) != 200) state.SkipWithError("/health failed");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // Each client sees the flag after finishing its current login. The joins must come before the
  // return, since the threads hold references to the local stop.
  stop = true;
  for (auto& t : clients) t.join();
  report(state, ms);
}
void BM_HealthIdle(benchmark::State& state) { health(state, 0); }
void BM_HealthWhileLogins(benchmark::State& state) { health(state, 8); }
// The unit changes only the reported time; the percentile counters stay in milliseconds.
BENCHMARK(BM_HealthIdle)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(400);
BENCHMARK(BM_HealthWhileLogins)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(400);

}  // namespace

BENCHMARK_MAIN();
