// Throughput and memory of the /remote proxy: `bench_remote_proxy [MiB] [rounds]` (defaults 1024,
// 3) serves a generated body of that size from an upstream listener, then downloads it directly and
// through a second listener's "/remote" in turns for `rounds` rounds in the same run, and prints
// both rates of each round and the resident growth.
#include <sys/socket.h>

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
#include <boost/asio/write.hpp>

#include "app/entry.h"
#include "core/log.h"
#include "core/runtime.h"
#include "proc_memory.h"
#include "server/listener.h"
#include "server/remote_server_proxy.h"
#include "services/net/remote_proxy.h"
#include "loopback_http.h"

namespace {

namespace asio = boost::asio;
using tessara::server::ChunkSource;
using tessara::server::Request;
using tessara::server::Response;
using tessara::server::StreamBody;

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the program sets it up, before any thread starts.
  tessara::app::set_allocator_limits();
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t size = mib * 1024 * 1024;
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
  tessara::core::log::set_stdout(false);
  tessara::core::Runtime runtime;

  // The data folder only decides the bind address: none there means loopback.
  const std::string data_dir = "/nonexistent-bench-remote-proxy";
  tessara::server::RouterConfig up;
  up.data_dir = data_dir;
  up.main_routes.push_back([size](tessara::server::Router& r) {
    r.get("/api/blob", [size](Request&) -> asio::awaitable<Response> {
      Response res(200);
      res.headers.set("Content-Type", "application/octet-stream");
      res.body = StreamBody{std::make_shared<tessara::bench::GeneratedBody>(size), size};
      co_return res;
    });
  });
  const std::uint16_t up_port = tessara::bench::serve_on_loopback(runtime, std::move(up));

  auto target = std::make_shared<tessara::services::RemoteProxy>();
  target->target() = std::make_shared<tessara::services::RemoteProxyTarget>(
      tessara::services::RemoteProxyTarget{"http://127.0.0.1:" + std::to_string(up_port), std::nullopt, std::nullopt});
  tessara::server::RouterConfig front;
  front.data_dir = data_dir;
  front.remote_proxy = tessara::server::remote_server_proxy(target);
  const std::uint16_t proxy_port = tessara::bench::serve_on_loopback(runtime, std::move(front));

  auto timed = [](std::uint16_t port, const char* path, std::uint64_t expect) {
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t got = tessara::bench::download_body(port, path);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got != expect) std::fprintf(stderr, "short body: %llu of %llu\n", (unsigned long long)got, (unsigned long long)expect);
    return got / secs / (1024.0 * 1024.0);
  };
  tessara::bench::download_body(up_port, "/api/blob");  // warm-up
  // The direct road and ours take turns, so that a change of load meets both.
  std::vector<double> shares;
  std::uint64_t growth_kib = 0;
  for (int round = 0; round < rounds; ++round) {
    const double direct = timed(up_port, "/api/blob", size);
    tessara::bench::reset_peak_rss();
    const std::uint64_t before = tessara::bench::status_kib("VmRSS");
    const double proxied = timed(proxy_port, "/remote/api/blob", size);
    const std::uint64_t peak = tessara::bench::status_kib("VmHWM");
    growth_kib = std::max(growth_kib, peak > before ? peak - before : 0);
    shares.push_back(100.0 * proxied / direct);
    std::printf("body %llu MiB, round %d: direct %.0f MiB/s, through /remote %.0f MiB/s (%.0f%%)\n",
                (unsigned long long)mib, round + 1, direct, proxied, 100.0 * proxied / direct);
  }
  std::sort(shares.begin(), shares.end());
  std::printf("median %.0f%% of direct, largest resident growth %.1f MiB\n", shares[shares.size() / 2],
              growth_kib / 1024.0);
  runtime.stop();
  return 0;
}
