// Parallel requests for one missing thumbnail of a very large picture: the real listener on a free
// loopback port with the image list and item routes over a library of 2,000 items plus one
// 11,000 x 11,000 PNG whose thumbnail is absent. 32 clients ask for that thumbnail at once while
// another client keeps asking for GET /api/images?per_page=100. Reports how many times the picture
// was decoded, the growth of peak resident memory over the idle server, the thumbnail answers'
// wall time and the image list's latency meanwhile (against its latency on the idle server).
//
// With "unshared" as third argument, the 32 generations run as the handler ran them before they
// were shared and bounded: each straight on a thread of its own, all at once (the comparison).
//
//   bench_thumbnail_on_demand [side in pixels, default 11000] [parallel requests, default 32] [unshared]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <vips/vips.h>

#include "core/log.h"
#include "core/runtime.h"
#include "db/directory_db.h"
#include "db/library.h"
#include "routes/images/list.h"
#include "routes/images/single.h"
#include "server/listener.h"
#include "core/app_state.h"
#include "services/media/file_identity.h"
#include "services/media/image_decode.h"
#include "services/media/thumbnail_on_demand.h"
#include "services/media/thumbnails.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace tessara;
using Clock = std::chrono::steady_clock;

// Generates a large picture, catalogues it beside 2,000 rows that have no files, and starts the
// server in this process, so that /proc/self shows the memory of the image work. After sampling
// the list on the idle server, main resets the memory peak, starts one thread per thumbnail
// request and keeps sampling the list on its own thread until they finish. The threads share an
// atomic finish count and write to separate result slots, which are read only after the joins. A
// hook called before a generation counts the decodes in both modes. The exit status is 2 when a
// target is missed in the shared mode.
long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string k = key;
  // A matching line looks like "VmRSS:   1234 kB"; stol skips the blanks after the key and stops
  // at the unit, giving 1234.
  while (std::getline(status, line))
    if (line.rfind(k, 0) == 0) return std::stol(line.substr(k.size()));
  // No line began with the key.
  return -1;
}

// Starts the peak (VmHWM) afresh from the current resident size.
void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// Owns the temporary directory. main declares it before the state and the runtime, so it is
// destroyed after them and the files go last.
struct Scratch {
  fs::path root;
  Scratch() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string of its own.
    std::string t = (fs::temp_directory_path() / "tessara-bench-on-demand-XXXXXX").string();
    root = ::mkdtemp(t.data());
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code form reports failure without throwing, which matters inside a destructor.
    fs::remove_all(root, ec);
  }
};

// A side x side RGB PNG of gradients under grain (so it compresses about as badly as a photograph),
// written through a lazy libvips pipeline, never whole in memory.
void write_large_png(const fs::path& path, int side) {
  services::ensure_vips_started();
  // All start as null, so the cleanup can tell which images were made when a step fails half way.
  VipsImage *xy = nullptr, *x = nullptr, *y = nullptr, *sum = nullptr, *joined = nullptr, *wrapped = nullptr,
            *grain = nullptr, *noisy = nullptr, *bytes = nullptr;
  // Each vips call returns 0 on success, and the && chain stops at the first failure. vips_xyz
  // yields a two-band image holding each pixel's x and y, which are split here into separate
  // ramps.
  bool ok = vips_xyz(&xy, side, side, nullptr) == 0 && vips_extract_band(xy, &x, 0, nullptr) == 0 &&
            vips_extract_band(xy, &y, 1, nullptr) == 0 && vips_add(x, y, &sum, nullptr) == 0;
  if (ok) {
    VipsImage* bands[3] = {x, y, sum};
    // The remainder folds the ramps into 0 to 239: pixel (300, 500) has bands 300, 500 and 800,
    // which become 60, 20 and 80. Grain around 8 is then added, the same single band to all three
    // colours, and the cast clips to 0 to 255. The pixels are computed when pngsave pulls them
    // through the chain.
    ok = vips_bandjoin(bands, &joined, 3, nullptr) == 0 && vips_remainder_const1(joined, &wrapped, 240, nullptr) == 0 &&
         vips_gaussnoise(&grain, side, side, "sigma", 6.0, "mean", 8.0, nullptr) == 0 &&
         vips_add(wrapped, grain, &noisy, nullptr) == 0 && vips_cast_uchar(noisy, &bytes, nullptr) == 0 &&
         vips_pngsave(bytes, path.c_str(), "compression", 1, nullptr) == 0;
  }
  // Runs on success and failure alike, before the throw, so the references are released either
  // way.
  for (VipsImage* im : {bytes, noisy, grain, wrapped, joined, sum, y, x, xy})
    if (im) g_object_unref(im);
  if (!ok) throw std::runtime_error(vips_error_buffer());
}

// One watched directory: 2,000 catalogue rows for the list, and the large picture as item 2001.
std::int64_t build_library(const db::LibraryContext& lib, const fs::path& picture) {
  // The directory row goes to the library's own database and the image rows to directory database
  // 1; the two ids must agree.
  lib.pool.get()->execute("INSERT INTO watch_directories (id, path, name) VALUES (1, ?1, 'Pictures')",
                          picture.parent_path().string());
  auto dir = db::directory_db_pool(lib.directory_dbs, 1).get();
  db::Transaction tx(*dir);
  for (int i = 1; i <= 2000; ++i) {
    const std::string name = fmt::format("IMG_{:05}.png", i);
    // Month 1 + i % 12 and day 1 + i % 28 form a valid date for every i: i = 13 gives 2024-02-14.
    // The product used as hash differs for each i, as it stays far below 64 bits.
    dir->execute(
        "INSERT INTO images (id, filename, original_filename, file_hash, width, height, file_size, created_at) "
        "VALUES (?1, ?2, ?2, ?3, 4000, 3000, 5000000, ?4)",
        i, name, fmt::format("{:016x}", static_cast<unsigned long long>(i) * 2654435761ULL),
        fmt::format("2024-{:02}-{:02}T10:00:00+00:00", 1 + i % 12, 1 + i % 28));
    dir->execute("INSERT INTO image_files (image_id, original_path, file_extension) VALUES (?1, ?2, 'png')", i,
                 (picture.parent_path() / name).string());
  }
  // The large picture gets the hash of its real content, unlike the rows above; main computes the
  // same value again for the unshared mode.
  const std::string hash = services::compute_file_hash(picture);
  dir->execute("INSERT INTO images (id, filename, original_filename, file_hash, created_at) VALUES "
               "(2001, ?1, ?1, ?2, '2024-06-01T10:00:00+00:00')",
               picture.filename().string(), hash);
  dir->execute("INSERT INTO image_files (image_id, original_path, file_extension) VALUES (2001, ?1, 'png')",
               picture.string());
  tx.commit();
  return 2001;
}

// Status 0 stands until an answer has been stored.
struct Answer {
  unsigned status = 0;
  std::string body;
};

// A blocking client that holds one connection for its lifetime. Each thread makes its own, since a
// request and its answer use the socket and buffer without locking. io_ is declared before
// socket_, which is built on it.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  Answer get(const std::string& target) {
    // 11 means HTTP/1.1, where the connection stays open by default, so repeated calls reuse it.
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(socket_, req);
    http::response_parser<http::string_body> parser;
    // Lifts the parser's default size limit, so a large body is not refused.
    parser.body_limit(boost::none);
    // buffer_ is a member because a read may take in bytes past the end of one answer, which
    // belong to the next.
    http::read(socket_, buffer_, parser);
    return {parser.get().result_int(), std::move(parser.get().body())};
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Rounds the position down, without interpolation: for 20 values p = 0.5 gives 9.5, so index 9,
// and p = 1.0 gives index 19, the maximum. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  // atoi returns 0 for text that is not a number, which the lower bound turns into 100.
  const int side = argc > 1 ? std::max(100, std::atoi(argv[1])) : 11000;
  const int parallel = argc > 2 ? std::max(1, std::atoi(argv[2])) : 32;
  const bool unshared = argc > 3 && std::string(argv[3]) == "unshared";
  core::log::set_stdout(false);
  Scratch scratch;
  const fs::path library_root = scratch.root / "library";
  const fs::path picture = scratch.root / "pictures" / "huge.png";
  fs::create_directories(library_root);
  fs::create_directories(picture.parent_path());

  auto t_make = Clock::now();
  write_large_png(picture, side);
  std::printf("picture: %d x %d PNG, %.1f MiB, written in %.1f s\n", side, side,
              static_cast<double>(fs::file_size(picture)) / (1 << 20), ms_since(t_make) / 1000);

  auto state = std::make_shared<core::AppState>();
  state->libraries = std::make_shared<db::LibraryRegistry>(db::open_library(library_root, "Local Library"));
  const db::LibraryContext& lib = *state->libraries->primary();
  const std::int64_t big_id = build_library(lib, picture);
  const std::string big_hash = services::compute_file_hash(picture);

  auto decodes = std::make_shared<std::atomic<int>>(0);
  routes::images::ItemRouteOptions options;
  // The hook holds its own share of the counter. It is atomic because generations may run on
  // several threads at once.
  options.thumbnails.before_generate = [decodes](const std::string&) { ++*decodes; };
  core::Runtime runtime;
  server::ServerConfig cfg;
  // Port 0 lets the system pick a free port; the on_listening callback reports which one it chose.
  cfg.port = 0;
  cfg.server_ready = std::make_shared<std::atomic<bool>>(false);
  cfg.router.data_dir = library_root;
  cfg.router.groups.push_back({"/api/images", [state, options](server::RouteGroup& g) {
                                 routes::images::register_image_list_routes(g, state);
                                 routes::images::register_image_item_routes(g, state, options);
                               }});
  std::atomic<std::uint16_t> port{0};
  cfg.on_listening = [&](std::uint16_t p) { port = p; };
  server::spawn_serve_http(runtime.executor(), std::move(cfg));
  // Polls for up to 500 x 10 ms, about 5 s. The port stays 0 until the callback has run.
  for (int i = 0; i < 500 && port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (port == 0) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }

  const std::string list_target = "/api/images?per_page=100";
  const std::string thumb_target =
      fmt::format("/api/images/{}/thumbnail?directory_id=1&library_id={}", big_id, lib.uuid);

  // The list on the idle server (after a warm-up).
  std::vector<double> idle;
  {
    Client c(port);
    for (int i = 0; i < 25; ++i) {
      auto t0 = Clock::now();
      if (c.get(list_target).status != 200) throw std::runtime_error("list failed");
      // The first 5 of 25 requests only warm up, leaving 20 samples.
      if (i >= 5) idle.push_back(ms_since(t0));
    }
  }

  // Taken before the peak is restarted, so the memory used to write the picture does not count as
  // growth.
  const long rss_before = status_kib("VmRSS:");
  reset_peak_rss();
  std::atomic<int> finished{0};
  // Sized before the threads start: each writes only its own index, so no lock is needed and no
  // element moves.
  std::vector<Answer> answers(static_cast<std::size_t>(parallel));
  std::vector<double> answer_ms(static_cast<std::size_t>(parallel));
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < parallel; ++i)
    clients.emplace_back([&, i] {
      // Calls the generator directly, without server or connection, and turns its result into a
      // 200 or 404 so that the tally below works for both modes.
      if (unshared) {
        const bool made = services::generate_thumbnail_on_demand(services::thumbnails_dir(lib.root), big_hash,
                                                                 {picture.string()}, options.thumbnails);
        answers[i] = {made ? 200u : 404u, made ? "made" : ""};
      } else {
        Client c(port);
        answers[i] = c.get(thumb_target);
      }
      answer_ms[i] = ms_since(start);
      // Counted only after the answer and time are stored; the list loop below stops when the
      // count reaches `parallel`.
      ++finished;
    });
  // The list meanwhile: one request every 20 ms on one keep-alive connection, bounded.
  std::vector<double> busy;
  {
    Client c(port);
    // The cap of 6,000 rounds with a 20 ms pause each ends the sampling after two minutes or
    // somewhat more, even if the thumbnails are still not done.
    for (int i = 0; i < 6000 && finished.load() < parallel; ++i) {
      auto t0 = Clock::now();
      if (c.get(list_target).status != 200) throw std::runtime_error("list failed");
      busy.push_back(ms_since(t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Joining makes the threads' writes visible here, so the results can be read without locks.
  for (auto& t : clients) t.join();
  const double all_answered = ms_since(start);
  const long peak = status_kib("VmHWM:");

  int ok = 0;
  bool same = true;
  for (const auto& a : answers) {
    ok += a.status == 200;
    // Equal bodies alone prove little, since equal error answers would pass too; the verdict also
    // needs each status to be 200.
    same = same && a.body == answers.front().body;
  }
  // /proc counts in units of 1024 bytes while the report uses MB of 1,000,000: 100,000 KiB is
  // 102.4 MB.
  const double growth_mb = static_cast<double>(peak - rss_before) * 1024 / 1e6;
  std::printf("machine: %u logical processors, load average at end: ", std::thread::hardware_concurrency());
  // The shell command writes to the same output by itself, so the buffered text must go out first
  // to keep the order.
  std::fflush(stdout);
  std::system("cut -d' ' -f1-3 /proc/loadavg");
  std::printf("%s", unshared ? "unshared, unbounded generations (comparison): " : "");
  std::printf("%d parallel requests for the missing thumbnail: %d answered 200, identical bodies: %s, "
              "all answered after %.0f ms (first %.0f ms)\n",
              parallel, ok, same ? "yes" : "no", all_answered, *std::min_element(answer_ms.begin(), answer_ms.end()));
  std::printf("decodes of the picture: %d\n", decodes->load());
  std::printf("resident memory: %.1f MB before, peak %.1f MB, growth %.1f MB\n",
              static_cast<double>(rss_before) * 1024 / 1e6, static_cast<double>(peak) * 1024 / 1e6, growth_mb);
  std::printf("GET %s idle: p50 %.1f ms, max %.1f ms (%zu requests)\n", list_target.c_str(), percentile(idle, 0.5),
              percentile(idle, 1.0), idle.size());
  std::printf("GET %s meanwhile: p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu requests)\n", list_target.c_str(),
              percentile(busy, 0.5), percentile(busy, 0.99), percentile(busy, 1.0), busy.size());
  // The comparison run is measured but not judged against the targets.
  if (unshared) return 0;
  const bool pass = ok == parallel && same && decodes->load() == 1 && growth_mb < 600 && percentile(busy, 1.0) < 200;
  std::printf("targets (one decode, growth under 600 MB, list under 200 ms): %s\n", pass ? "met" : "NOT met");
  return pass ? 0 : 2;
}
