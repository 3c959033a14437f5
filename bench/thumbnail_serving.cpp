// Load test of GET /api/images/{id}/thumbnail for thumbnails that exist: the real listener on a
// free loopback port over a synthetic library (2,000 items in 20 directory databases, each with
// its WebP thumbnail), 1 and then 32 keep-alive connections on their own threads, a bounded number
// of requests each, rotating over the items. The floor is the same loop against the plain static
// file service (/thumbnails/<hash>.webp: no database, same file responder vocabulary) in the same
// run. Prints p50/p90/p99 latency and throughput.
//
//   bench_thumbnail_serving [requests per connection, default 2000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "core/log.h"
#include "core/runtime.h"
#include "db/directory_db.h"
#include "db/library.h"
#include "routes/images/single.h"
#include "server/listener.h"
#include "core/app_state.h"
#include "services/media/thumbnails.h"
#include "sample_thumbnail.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace tessara;
using Clock = std::chrono::steady_clock;

// Fills a library whose items each have a catalogue row and a thumbnail file, serves it from this
// process and drives it with blocking clients. main turns the items into two target lists that
// name the same thumbnails, one through the image route and one through the static path, and
// passes both to the same run function. There the threads connect first, wait for a common start
// and keep their samples apart until they are joined. The merged, sorted latencies go to report,
// and the exit status is 1 if a measured request was not answered with 200.
constexpr int kDirectories = 20;
constexpr int kItemsPerDirectory = 100;

struct Item {
  std::int64_t directory_id;
  std::int64_t id;
  std::string hash;
};

// The returned items carry what both target lists need: directory and row id for the route, hash
// for the static file name.
std::vector<Item> build_library(const db::LibraryContext& lib, const std::string& webp) {
  std::vector<Item> items;
  for (std::int64_t d = 1; d <= kDirectories; ++d) {
    auto pool = db::directory_db_pool(lib.directory_dbs, d);
    auto conn = pool.get();
    db::Transaction tx(*conn);
    for (int i = 0; i < kItemsPerDirectory; ++i) {
      // The hashes cannot collide: i * 7919 reaches at most 783,981, less than the step of
      // 1,000,003 between directories. For d = 1 and i = 0 the value is 1,000,004, written as
      // 00000000000f4244.
      const std::string hash = fmt::format("{:016x}", static_cast<std::uint64_t>(d * 1'000'003 + i * 7919 + 1));
      conn->execute("INSERT INTO images (filename, file_hash) VALUES (?1, ?2)", hash + ".png", hash);
      // The id is assigned by the insert, so it must be read before the next insert on this
      // connection replaces it.
      const std::int64_t id = conn->last_insert_rowid();
      conn->execute("INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)", id,
                    fmt::format("/media/photos/{}/{}.png", d, i));
      // The file name comes from the same hash as the row, which ties the two together. Every
      // thumbnail has the same bytes, so size does not vary between items.
      std::FILE* f = std::fopen(services::thumbnail_path(lib.root, hash).c_str(), "wb");
      if (!f) throw std::runtime_error("cannot write a thumbnail");
      std::fwrite(webp.data(), 1, webp.size(), f);
      std::fclose(f);
      items.push_back({d, id, hash});
    }
    tx.commit();
  }
  return items;
}

// The latencies are sorted ascending once run returns, which report relies on when it picks
// percentiles by index.
struct RunResult {
  std::vector<double> latencies_us;
  double seconds = 0;
  std::size_t failures = 0;
};

// `connections` threads, each on its own keep-alive connection, `per_connection` requests each.
RunResult run(std::uint16_t port, const std::vector<std::string>& targets, int connections, int per_connection) {
  RunResult out;
  // One list per thread, so recording a sample needs no lock that would disturb the timing.
  std::vector<std::vector<double>> samples(static_cast<std::size_t>(connections));
  std::atomic<std::size_t> failures{0};
  // Together with `go` this forms a starting gate: threads connect and reserve memory first, then
  // spin until all are ready, so connection setup stays out of the measured time.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      asio::io_context io;
      asio::ip::tcp::socket socket(io);
      socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
      // Lives as long as the connection, because bytes read past one answer belong to the next.
      boost::beast::flat_buffer buffer;
      std::vector<char> scratch(64 * 1024);
      samples[c].reserve(per_connection);
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < per_connection; ++i) {
        // Starts each connection at a different item, then steps by one: with 2,000 targets
        // connection 0 starts at index 0, connection 1 at 1919 and connection 2 at 1838.
        const std::string& target = targets[(static_cast<std::size_t>(c) * 7919 + i) % targets.size()];
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, "127.0.0.1");
        const auto t0 = Clock::now();
        http::write(socket, req);
        // The body is read into one reused buffer: the client should cost little beside the server.
        http::response_parser<http::buffer_body> parser;
        parser.body_limit(boost::none);
        http::read_header(socket, buffer, parser);
        while (!parser.is_done()) {
          // The parser is handed the whole buffer again in each round, so earlier body bytes are
          // overwritten and the content is not kept.
          parser.get().body().data = scratch.data();
          parser.get().body().size = scratch.size();
          boost::system::error_code ec;
          http::read(socket, buffer, parser, ec);
          // need_buffer only says that the scratch space is full, so a body larger than 64 KiB
          // takes further rounds; other errors are real.
          if (ec && ec != http::error::need_buffer) throw boost::system::system_error(ec);
        }
        // Measured from before the write until the last body byte is read.
        samples[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (parser.get().result_int() != 200) ++failures;
      }
    });
  }
  while (ready.load() < connections) std::this_thread::yield();
  // Read before the gate opens, so no request can start ahead of the clock.
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& s : samples) out.latencies_us.insert(out.latencies_us.end(), s.begin(), s.end());
  std::sort(out.latencies_us.begin(), out.latencies_us.end());
  out.failures = failures.load();
  return out;
}

// Needs at least one latency. The index is rounded down: with 2,000 samples p99 is 0.99 x 1999 =
// 1979.01, so index 1979.
void report(const char* name, const RunResult& r) {
  auto pct = [&](double p) { return r.latencies_us[static_cast<std::size_t>(p * (r.latencies_us.size() - 1))]; };
  std::printf("%-46s %8zu req  %9.0f req/s  p50 %7.0f us  p90 %7.0f us  p99 %7.0f us  non-200 %zu\n", name,
              r.latencies_us.size(), static_cast<double>(r.latencies_us.size()) / r.seconds, pct(0.5), pct(0.9),
              pct(0.99), r.failures);
}

}  // namespace

int main(int argc, char** argv) {
  const int per_connection = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  core::log::set_stdout(false);

  std::string base = (fs::temp_directory_path() / "tessara-bench-thumbs-XXXXXX").string();
  if (!::mkdtemp(base.data())) return 1;
  const fs::path root = base;
  int rc = 0;
  {
    auto state = std::make_shared<core::AppState>();
    state->libraries = std::make_shared<db::LibraryRegistry>(db::open_library(root, "Local Library"));
    const db::LibraryContext& lib = *state->libraries->primary();
    const std::string webp = bench::sample_thumbnail();
    const std::vector<Item> items = build_library(lib, webp);

    core::Runtime runtime;
    server::ServerConfig cfg;
    cfg.port = 0;
    cfg.server_ready = std::make_shared<std::atomic<bool>>(false);
    cfg.router.data_dir = root;
    cfg.router.groups.push_back(server::RouteGroupSpec{
        "/api/images", [state](server::RouteGroup& g) { routes::images::register_image_item_routes(g, state); }});
    auto bound = std::make_shared<std::atomic<std::uint16_t>>(0);
    cfg.on_listening = [bound](std::uint16_t p) { bound->store(p); };
    // Keeps a share of the flag, because cfg is moved into the server on the next line.
    auto ready = cfg.server_ready;
    server::spawn_serve_http(runtime.executor(), std::move(cfg));
    // Waits up to about 5 s for the ready flag; the port, stored by the callback, is checked
    // separately.
    for (int i = 0; i < 500 && !ready->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::uint16_t port = bound->load();
    if (!ready->load() || port == 0) return 1;

    std::vector<std::string> route_targets, static_targets;
    for (const auto& it : items) {
      route_targets.push_back(fmt::format("/api/images/{}/thumbnail?directory_id={}&library_id={}&file_hash={}", it.id,
                                          it.directory_id, lib.uuid, it.hash));
      static_targets.push_back(fmt::format("/thumbnails/{}.webp", it.hash));
    }

    std::printf("machine: %u cores; %d requests per connection; %d items in %d directory databases; "
                "thumbnail %zu bytes\n",
                std::thread::hardware_concurrency(), per_connection, kDirectories * kItemsPerDirectory, kDirectories,
                webp.size());
    // 32 connections x 200 requests are 6,400 in all over 2,000 items. The results are dropped.
    run(port, route_targets, 32, 200);  // warm-up: pools opened, pages cached
    run(port, static_targets, 32, 200);
    for (int connections : {1, 32}) {
      // The floor is measured anew for each connection count, so each route figure has a
      // counterpart under the same load.
      const RunResult floor = run(port, static_targets, connections, per_connection);
      const RunResult route = run(port, route_targets, connections, per_connection);
      std::printf("-- %d connection%s\n", connections, connections == 1 ? "" : "s");
      report("floor: GET /thumbnails/<hash>.webp", floor);
      report("GET /api/images/{id}/thumbnail (present)", route);
      // Error answers may be quicker or slower than real ones, so a run containing them does not
      // count as a success.
      if (route.failures > 0 || floor.failures > 0) rc = 1;
    }
    // Stops the server while the library state still exists; the block then ends and releases both
    // before the files are removed.
    runtime.stop();
  }
  std::error_code ec;
  // With the error_code form a failed clean-up does not throw, and rc still reports the outcome of
  // the measurement.
  fs::remove_all(root, ec);
  return rc;
}
