// Latency the access-control layer adds in front of a handler that answers at once. Each iteration
// sends 1,000 requests one after another through the layer, inside one coroutine on the server's
// io runtime, timing each await; the counters give the percentiles over every request of the run.
//
//   BM_BareHandler        the floor: the same handler awaited without the layer
//   BM_LoopbackCaller     127.0.0.1: settled by the address, no credential looked at
//   BM_LanBearer          192.168.1.20 with an account credential: signature check, then the
//                         identity re-check (one indexed query) on the blocking pool
//   BM_LanBearerHostOnly  the same on a host-only path opened to the LAN: settings.json read too
//   BM_DecodeToken        the parts on their own: reading and checking the token (per call) ...
//   BM_IdentityRecheck    ... and the re-check's query on the calling thread (per call)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log.h"
#include "core/runtime.h"
#include "db/library.h"
#include "server/jwt.h"
#include "server/middleware/access_control.h"
#include "server/middleware/auth.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tessara;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 1000;
constexpr const char* kSecret = "5f2b8c0e9d1a4b3c7e6f5a4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0f";

struct Fixture {
  fs::path root;
  std::shared_ptr<const server::AccessControlState> state;
  std::string bearer;
  core::Runtime runtime{2};

  Fixture() {
    core::log::set_stdout(false);
    std::string base = (fs::temp_directory_path() / "tessara-bench-XXXXXX").string();
    if (!::mkdtemp(base.data())) std::abort();
    root = base;
    auto lib = db::open_library(root, "Local Library");
    auto conn = lib.pool.get();
    // A thousand accounts, so the re-check is a real index lookup.
    for (int i = 0; i < 1000; ++i)
      conn->execute("INSERT INTO users (username, password_hash, access_level, can_write) VALUES (?1, 'x', ?2, 1)",
                    "user" + std::to_string(i), i % 3 == 0 ? "public" : "local_network");
    const std::int64_t id = 251;  // "local_network"
    bearer = "Bearer " + server::encode_access_token(
                             server::JwtHeader{}, server::Claims{id, "user250", "local_network", true, std::nullopt, {}, {}},
                             server::HmacKey::from_secret(kSecret));
    state = std::make_shared<const server::AccessControlState>(server::AccessControlState{kSecret, root, lib.pool});
    std::ofstream(root / "settings.json") << R"({"network":{"allow_settings_local_network":true}})";
  }
  ~Fixture() {
    runtime.stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

server::Request make_request(const char* peer, const char* method, const char* path, const std::string& auth) {
  server::Request req;
  req.method = method;
  req.target = req.path = path;
  req.peer.ip = asio::ip::make_address(peer);
  if (!auth.empty()) req.headers.add("Authorization", auth);
  return req;
}

// Sends kRequests requests through the layer (or straight to the handler) and appends each latency.
void run_batch(server::Request& req, bool through_layer, std::vector<double>& samples_us) {
  Fixture& f = fixture();
  server::Service handler = [](server::Request&) -> asio::awaitable<server::Response> {
    co_return server::text_response(200, "ok");
  };
  auto batch = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRequests; ++i) {
      auto t0 = Clock::now();
      server::Response r;
      if (through_layer)
        r = co_await server::access_control_middleware(*f.state, req, handler);
      else
        r = co_await handler(req);
      auto t1 = Clock::now();
      if (r.status != 200) throw std::runtime_error("refused: " + std::to_string(r.status));
      samples_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  };
  asio::co_spawn(f.runtime.executor(), batch, asio::use_future).get();
}

void report(benchmark::State& st, std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  auto pct = [&](double p) { return samples[static_cast<std::size_t>(p * (samples.size() - 1))]; };
  st.counters["p50_us"] = pct(0.50);
  st.counters["p90_us"] = pct(0.90);
  st.counters["p99_us"] = pct(0.99);
  st.counters["requests"] = static_cast<double>(samples.size());
  st.SetItemsProcessed(static_cast<std::int64_t>(samples.size()));
}

void bench(benchmark::State& st, const char* peer, const char* method, const char* path, bool with_auth,
           bool through_layer) {
  server::Request req = make_request(peer, method, path, with_auth ? fixture().bearer : std::string());
  std::vector<double> samples;
  for (auto _ : st) run_batch(req, through_layer, samples);
  report(st, samples);
}

void BM_BareHandler(benchmark::State& st) { bench(st, "192.168.1.20", "GET", "/api/images", true, false); }
void BM_LoopbackCaller(benchmark::State& st) { bench(st, "127.0.0.1", "POST", "/api/images/5/favorite", false, true); }
void BM_LanBearer(benchmark::State& st) { bench(st, "192.168.1.20", "POST", "/api/images/5/favorite", true, true); }
void BM_LanBearerHostOnly(benchmark::State& st) { bench(st, "192.168.1.20", "GET", "/api/settings", true, true); }

void BM_DecodeToken(benchmark::State& st) {
  std::string token = fixture().bearer.substr(7);
  for (auto _ : st) benchmark::DoNotOptimize(server::try_decode_jwt_claims(token, kSecret));
}

void BM_IdentityRecheck(benchmark::State& st) {
  auto claims = *server::try_decode_jwt_claims(fixture().bearer.substr(7), kSecret);
  for (auto _ : st) benchmark::DoNotOptimize(server::check_credential_identity(claims, fixture().state->pool));
}

BENCHMARK(BM_BareHandler)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoopbackCaller)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LanBearer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LanBearerHostOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeToken)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdentityRecheck)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
