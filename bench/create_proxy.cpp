// The studio proxy beside the add-on it forwards to, in one process and run: `bench_create_proxy
// [output MB] [requests] [frames] [rounds]` (defaults 100, 500, 1000, 5). A stand-in add-on
// listener serves a generated output of that size, a small "system_stats" answer and an echoing
// studio socket; each is measured directly and through a second listener's /api/create routes, the
// two roads taking turns for `rounds` rounds (the requests and frames are split among them). Prints
// the output throughput of both per round and the resident growth during the proxied downloads,
// the median time of one "system_stats" request on a fresh connection, and the rate of 200 KB
// binary frames echoed one after another.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "addons/addon_manager.h"
#include "core/log.h"
#include "core/runtime.h"
#include "proc_memory.h"
#include "routes/create/routes.h"
#include "server/listener.h"
#include "server/router.h"
#include "core/app_state.h"
#include "server/upgrade.h"
#include "support/test_env.h"
#include "loopback_http.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tessara::server::ChunkSource;
using tessara::server::Request;
using tessara::server::Response;
using tessara::server::StreamBody;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrame = 200 * 1000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Adds the times of `n` requests, in milliseconds, to `ms`.
void times_ms(std::uint16_t port, const std::string& path, int n, std::vector<double>& ms) {
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    tessara::bench::download_body(port, path);
    ms.push_back(seconds_since(start) * 1000.0);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Seconds taken by `n` binary frames sent and read back one after another.
double echo_seconds(std::uint16_t port, const std::string& path, int n) {
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  ws.next_layer().set_option(asio::ip::tcp::no_delay(true));  // as browsers do
  ws.read_message_max(64 * 1024 * 1024);
  ws.handshake("127.0.0.1", path);
  ws.binary(true);
  const std::string frame(kFrame, 'f');
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    ws.write(asio::buffer(frame));
    beast::flat_buffer got;
    ws.read(got);
    if (got.size() != kFrame) std::fprintf(stderr, "short frame: %zu\n", got.size());
  }
  const double secs = seconds_since(start);
  ws.close(websocket::close_code::normal);
  return secs;
}

// The add-on stand-in's studio socket: accepts and echoes until the client closes.
asio::awaitable<void> echo_socket(tessara::server::UpgradedConnection& conn) {
  websocket::stream<beast::tcp_stream> ws(std::move(conn.stream));
  ws.read_message_max(64 * 1024 * 1024);
  co_await ws.async_accept(conn.request, asio::use_awaitable);
  beast::get_lowest_layer(ws).expires_never();
  try {
    for (;;) {
      beast::flat_buffer msg;
      co_await ws.async_read(msg, asio::use_awaitable);
      ws.binary(ws.got_binary());
      co_await ws.async_write(msg.data(), asio::use_awaitable);
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 500;
  const int frames = argc > 3 ? std::atoi(argv[3]) : 1000;
  const int rounds = std::max(1, argc > 4 ? std::atoi(argv[4]) : 5);
  const std::uint64_t size = mib * 1000 * 1000;
  tessara::core::log::set_stdout(false);
  tessara::core::Runtime runtime;
  tessara::testing::TempDir temp;

  // The data folder only decides the bind address: none there means loopback.
  const std::string data_dir = "/nonexistent-bench-create-proxy";
  tessara::server::RouterConfig addon;
  addon.data_dir = data_dir;
  addon.main_routes.push_back([size](tessara::server::Router& r) {
    r.get("/create/sessions/{session_id}/outputs/{output_id}", [size](Request&) -> asio::awaitable<Response> {
      Response res(200);
      res.headers.set("Content-Type", "image/png");
      res.body = StreamBody{std::make_shared<tessara::bench::GeneratedBody>(size), size};
      co_return res;
    });
    r.get("/studio/{session_id}/system_stats", [](Request&) -> asio::awaitable<Response> {
      co_return tessara::server::json_response(200, R"({"system":{"os":"posix"},"devices":[]})");
    });
    r.get("/studio/{session_id}/ws", [](Request&) -> asio::awaitable<Response> {
      Response res(101);
      res.upgrade = std::make_shared<tessara::server::UpgradeHandler>(echo_socket);
      co_return res;
    });
  });
  const std::uint16_t addon_port = tessara::bench::serve_on_loopback(runtime, std::move(addon));

  namespace ta = tessara::addons;
  auto state = std::make_shared<tessara::core::AppState>();
  state->addon_manager = std::make_shared<ta::AddonManager>(temp.path() / "addons");
  state->addon_manager->sidecar_config().port = [addon_port](const ta::AddonDescriptor&) {
    return std::optional<std::uint16_t>(addon_port);
  };
  state->addon_manager->update_entry("brindle-create", [](ta::AddonRunEntry& e) {
    e.state = ta::AddonRunState::of(ta::AddonRunState::Kind::Running);
  });
  tessara::server::RouterConfig front;
  front.data_dir = data_dir;
  front.groups.push_back({"/api/create", [state](tessara::server::RouteGroup& g) {
                            tessara::routes::create::register_create_routes(g, state);
                          }});
  const std::uint16_t front_port = tessara::bench::serve_on_loopback(runtime, std::move(front));

  const std::string sid(43, 's');
  const std::string oid(32, 'o');
  const std::string direct_output = "/create/sessions/" + sid + "/outputs/" + oid;
  const std::string proxied_output = "/api/create/output/" + sid + "/" + oid;
  auto rate = [size](std::uint16_t port, const std::string& path) {
    const auto start = Clock::now();
    const std::uint64_t got = tessara::bench::download_body(port, path);
    const double secs = seconds_since(start);
    if (got != size)
      std::fprintf(stderr, "short body: %llu of %llu\n", (unsigned long long)got, (unsigned long long)size);
    return got / secs / 1e6;
  };
  tessara::bench::download_body(addon_port, direct_output);  // warm-up
  tessara::bench::download_body(front_port, proxied_output);
  // Each measure alternates the direct road and ours, so that a change of load meets both.
  std::vector<double> ratios;
  std::uint64_t growth_kib = 0;
  for (int round = 0; round < rounds; ++round) {
    const double direct = rate(addon_port, direct_output);
    tessara::bench::reset_peak_rss();
    const std::uint64_t before = tessara::bench::status_kib("VmRSS");
    const double proxied = rate(front_port, proxied_output);
    const std::uint64_t peak = tessara::bench::status_kib("VmHWM");
    growth_kib = std::max(growth_kib, peak > before ? peak - before : 0);
    ratios.push_back(proxied / direct);
    std::printf("output %llu MB, round %d: direct %.0f MB/s, through /api/create/output %.0f MB/s (%.2fx)\n",
                (unsigned long long)mib, round + 1, direct, proxied, proxied / direct);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("output: median %.2fx of direct, largest resident growth %.1f MiB\n", ratios[ratios.size() / 2],
              growth_kib / 1024.0);

  std::vector<double> stats_direct, stats_proxied;
  for (int round = 0; round < rounds; ++round) {
    const int n = requests / rounds + (round < requests % rounds ? 1 : 0);
    times_ms(addon_port, "/studio/" + sid + "/system_stats", n, stats_direct);
    times_ms(front_port, "/api/create/studio/" + sid + "/system_stats", n, stats_proxied);
  }
  const double p50_direct = median(stats_direct), p50_proxied = median(stats_proxied);
  std::printf("system_stats p50 of %d: direct %.3f ms, through /api/create/studio %.3f ms (+%.3f ms)\n", requests,
              p50_direct, p50_proxied, p50_proxied - p50_direct);

  double secs_direct = 0, secs_proxied = 0;
  for (int round = 0; round < rounds; ++round) {
    const int n = frames / rounds + (round < frames % rounds ? 1 : 0);
    secs_direct += echo_seconds(addon_port, "/studio/" + sid + "/ws?clientId=bench", n);
    secs_proxied += echo_seconds(front_port, "/api/create/studio/" + sid + "/ws?clientId=bench", n);
  }
  std::printf("%d frames of 200 KB echoed: direct %.0f/s, through the relay %.0f/s (%.2fx)\n", frames,
              frames / secs_direct, frames / secs_proxied, secs_direct / secs_proxied);
  runtime.stop();
  return 0;
}
