// The browsing path: GET /api/images over a synthetic library of many directory databases, through
// the real router and server on a loopback port. Rows are generated directly (no media files).
// For each sort and page it sends a bounded number of requests one after another on one
// keep-alive connection and reports p50/p95 latency and the process's CPU time per request; it
// also reports the resident memory before the first request and after the last (anonymous and
// file-backed), the allocator's heap, and what the idle directory connections hold (page caches and
// prepared statements). The floor is the
// list's own SQL run with raw SQLite in the same run: per directory its COUNT and its leading-rows
// statement (id and sort key), one directory after another.
//
//   build/bench/bench_image_list [directories=200] [items=500] [requests=30]
//   taskset -c 0,1 build/bench/bench_image_list     (the same, limited to 2 cores)
//   BENCH_REPLY_DIR=<folder> build/bench/bench_image_list ...   (also writes each row's last reply
//   there as <sort>_<page>.json, to compare two builds byte for byte on the same library)
//   BENCH_ONLY=<sort>_<page> build/bench/bench_image_list ...   (that row only, e.g. for a profile)
//   BENCH_CHANGED=1 build/bench/bench_image_list ...   (every timed request follows a write to every
//                                    directory database, outside the time and CPU measured: the cost
//                                    of the first request after the library changed)
//   BENCH_COLD=1 build/bench/bench_image_list ...   (the library opened again after it was written, as
//                                    after a restart: the directory connections open and fill their
//                                    page caches during the requests instead of before them)
//   BENCH_STATEMENTS=1 build/bench/bench_image_list ...   (also lists the statements kept by directory
//                                    1's connections at the end, with their sizes)
//   MALLOC_ARENA_MAX=64 build/bench/bench_image_list ...   (glibc's own arena count; by default the
//                                    process limits its arenas as the program does at start)
//   build/bench/bench_image_list --write DIR [directories] [items]
//                                    (only writes the library into DIR, for runs against the program)
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "app/entry.h"
#include "core/log.h"
#include "core/runtime.h"
#include "db/library.h"
#include "routes/images/list.h"
#include "server/listener.h"
#include "core/app_state.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using namespace tessara;

long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string k = key;
  while (std::getline(status, line))
    if (line.rfind(k, 0) == 0) return std::stol(line.substr(k.size()));
  return -1;
}

struct Scratch {
  fs::path root;
  Scratch() {
    std::string t = (fs::temp_directory_path() / "tessara-bench-image-list-XXXXXX").string();
    root = ::mkdtemp(t.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// 50 tags; per directory `items` images, each with one file row and two tags. Names, sizes, dates
// and folders vary so every order has work to do.
void build_library(const db::LibraryContext& lib, int directories, int items) {
  auto conn = lib.pool.get();
  {
    db::Transaction tx(*conn);
    for (int t = 0; t < 50; ++t) conn->execute("INSERT INTO tags (name) VALUES (?1)", fmt::format("tag_{}", t));
    for (int d = 1; d <= directories; ++d)
      conn->execute("INSERT INTO watch_directories (id, path, name) VALUES (?1, ?2, ?3)", d,
                    fmt::format("/media/library/dir{:03}", d), fmt::format("Directory {}", d));
    tx.commit();
  }
  const std::string prompt(180, 'p');
  for (int d = 1; d <= directories; ++d) {
    auto dir = db::directory_db_pool(lib.directory_dbs, d).get();
    db::Transaction tx(*dir);
    for (int i = 1; i <= items; ++i) {
      const int n = d * 100'003 + i * 7919;
      const std::string name = fmt::format("{}IMG_{:05}.png", (n % 3) ? "" : "Z", n % 99'991);
      dir->execute(
          "INSERT INTO images (id, filename, original_filename, file_hash, width, height, file_size, rating, prompt, "
          "import_source, created_at, file_modified_at) VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6, 'pg', ?7, ?8, ?9, ?10)",
          i, name, fmt::format("{:016x}", static_cast<unsigned long long>(n) * 2654435761ULL), 512 + n % 1536,
          512 + (n / 7) % 1536, 100'000 + n % 9'000'000, prompt, fmt::format("folder_{}", n % 20),
          fmt::format("2024-{:02}-{:02}T{:02}:{:02}:00+00:00", 1 + n % 12, 1 + n % 28, n % 24, n % 60),
          fmt::format("2023-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", 1 + (n / 3) % 12, 1 + (n / 5) % 28, (n / 11) % 24,
                      (n / 13) % 60, n % 60));
      dir->execute("INSERT INTO image_files (image_id, original_path, file_extension) VALUES (?1, ?2, 'png')", i,
                   fmt::format("/media/library/dir{:03}/{}", d, name));
      dir->execute("INSERT OR IGNORE INTO image_tags (image_id, tag_id) VALUES (?1, ?2), (?1, ?3)", i, 1 + n % 50,
                   1 + (n / 50) % 50);
    }
    tx.commit();
  }
}

class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  // Status and body of one GET.
  std::pair<unsigned, std::string> get(const std::string& target) {
    http::request<http::string_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(socket_, req);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    return {res.result_int(), std::move(res.body())};
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Raw SQLite floor: per directory, one after another, the list's own COUNT and leading-rows
// statements (id and sort key only).
double raw_floor_ms(const db::LibraryContext& lib, int directories, const std::string& key, const char* order_by,
                    long limit) {
  static const std::string where =
      "WHERE i.id IN (SELECT image_id FROM image_files WHERE file_status != 'missing' AND curation_discarded_at IS "
      "NULL)";
  auto start = Clock::now();
  long rows = 0;
  for (int d = 1; d <= directories; ++d) {
    auto conn = db::directory_db_pool(lib.directory_dbs, d).get();
    // Not kept in the connection's statement cache: the floor's statements would stay on the list's
    // connections and count as the list's resident growth.
    auto count = conn->prepare("SELECT COUNT(*) FROM images i " + where);
    count.step();
    auto st = conn->prepare(fmt::format("SELECT i.id{} FROM images i {} {} LIMIT ?1", key, where, order_by));
    st.bind(1, static_cast<std::int64_t>(limit));
    while (st.step()) ++rows;
  }
  (void)rows;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The allocator's heap over all arenas: bytes in use and bytes free but kept (MiB).
std::pair<double, double> heap_mib() {
  const struct mallinfo2 m = mallinfo2();
  return {static_cast<double>(m.uordblks + m.hblkhd) / (1 << 20), static_cast<double>(m.fordblks) / (1 << 20)};
}

// What the idle directory connections hold: their number, SQLite page caches and prepared statements
// (MiB), read with every idle connection of each directory's pool checked out at once.
struct DirectoryMemory {
  long connections = 0;
  double cache_mib = 0;
  double statements_mib = 0;
};
DirectoryMemory directory_memory(const db::LibraryContext& lib, int directories) {
  DirectoryMemory m;
  for (int d = 1; d <= directories; ++d) {
    auto pool = db::directory_db_pool(lib.directory_dbs, d);
    std::vector<db::PooledConnection> held;
    while (auto c = pool.try_get()) held.push_back(std::move(*c));
    for (auto& c : held) {
      int cur = 0, hi = 0;
      sqlite3_db_status(c->handle(), SQLITE_DBSTATUS_CACHE_USED, &cur, &hi, 0);
      m.cache_mib += cur / 1048576.0;
      sqlite3_db_status(c->handle(), SQLITE_DBSTATUS_STMT_USED, &cur, &hi, 0);
      m.statements_mib += cur / 1048576.0;
    }
    m.connections += static_cast<long>(held.size());
  }
  return m;
}

// CPU time (user and system, every thread) of this process so far.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

int cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // The program's own allocator setting, so the resident memory measured is the program's.
  app::set_allocator_limits();
  if (argc > 2 && std::string(argv[1]) == "--write") {
    core::log::set_stdout(false);
    auto library = db::open_library(argv[2], "Local Library");
    build_library(library, argc > 3 ? std::atoi(argv[3]) : 200, argc > 4 ? std::atoi(argv[4]) : 500);
    return 0;
  }
  const int directories = argc > 1 ? std::atoi(argv[1]) : 200;
  const int items = argc > 2 ? std::atoi(argv[2]) : 500;
  const int requests = std::clamp(argc > 3 ? std::atoi(argv[3]) : 30, 1, 1000);
  core::log::set_stdout(false);

  Scratch scratch;
  auto started = Clock::now();
  auto library = std::make_shared<db::LibraryContext>(db::open_library(scratch.root, "Local Library"));
  build_library(*library, directories, items);
  if (std::getenv("BENCH_COLD")) {
    // As after a restart: the library opened again, no directory connection open, no page cached.
    library.reset();
    library = std::make_shared<db::LibraryContext>(db::open_library(scratch.root, "Local Library"));
  }
  std::printf("library: %d directories x %d items built in %.1f s; %d CPUs usable\n", directories, items,
              std::chrono::duration<double>(Clock::now() - started).count(), cpus());

  auto state = std::make_shared<core::AppState>();
  state->libraries = std::make_shared<db::LibraryRegistry>(db::LibraryHandle(library));
  core::Runtime runtime;
  server::ServerConfig cfg;
  cfg.port = 0;
  cfg.server_ready = std::make_shared<std::atomic<bool>>(false);
  cfg.router.data_dir = scratch.root;
  cfg.router.groups.push_back(
      {"/api/images", [state](server::RouteGroup& g) { routes::images::register_image_list_routes(g, state); }});
  std::atomic<std::uint16_t> port{0};
  cfg.on_listening = [&](std::uint16_t p) { port = p; };
  server::spawn_serve_http(runtime.executor(), std::move(cfg));
  for (int i = 0; i < 500 && port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (port == 0) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }

  const char* reply_dir = std::getenv("BENCH_REPLY_DIR");
  const char* only = std::getenv("BENCH_ONLY");
  const bool changed = std::getenv("BENCH_CHANGED") != nullptr;
  // A committed write to every directory database: whatever the list remembers of them is stale.
  auto change_every_directory = [&] {
    for (int d = 1; d <= directories; ++d) {
      auto conn = db::directory_db_pool(library->directory_dbs, d).get();
      conn->execute("UPDATE images SET is_favorite = is_favorite WHERE id = 1");
    }
  };
  const long rss_before = status_kib("VmRSS:");
  const long anon_before = status_kib("RssAnon:");
  const long file_before = status_kib("RssFile:");
  const auto heap_before = heap_mib();
  const auto dirs_before = directory_memory(*library, directories);
  Client client(port);
  std::printf("%-14s %5s %9s %9s %12s %9s %12s\n", "sort", "page", "p50 ms", "p95 ms", "CPU ms/req", "floor ms",
              "reply bytes");
  for (const char* sort : {"newest", "filename_asc", "random"}) {
    for (int page : {1, 10, 50}) {
      if (only && fmt::format("{}_{}", sort, page) != only) continue;
      const std::string target = fmt::format("/api/images?per_page=100&sort={}&page={}", sort, page);
      std::string body;
      for (int w = 0; w < 2; ++w) body = client.get(target).second;  // warm the caches
      std::vector<double> ms;
      double cpu_spent = 0;
      for (int r = 0; r < requests; ++r) {
        if (changed) change_every_directory();
        const double cpu_before = cpu_ms();
        auto t0 = Clock::now();
        auto [status, reply] = client.get(target);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        cpu_spent += cpu_ms() - cpu_before;
        if (status != 200) {
          std::fprintf(stderr, "%s answered %u\n", target.c_str(), status);
          return 1;
        }
        body = std::move(reply);
      }
      if (reply_dir) std::ofstream(fs::path(reply_dir) / fmt::format("{}_{}.json", sort, page)) << body;
      const double cpu_per_request = cpu_spent / requests;
      const std::string name = sort;
      double floor =
          name == "newest"         ? raw_floor_ms(*library, directories, ", COALESCE(i.file_modified_at, i.created_at)",
                                                  "ORDER BY COALESCE(i.file_modified_at, i.created_at) DESC, i.id DESC",
                                                  100L * page)
          : name == "filename_asc" ? raw_floor_ms(*library, directories, ", i.original_filename",
                                                  "ORDER BY LOWER(i.original_filename) ASC, i.id ASC", 100L * page)
                                   : raw_floor_ms(*library, directories, "", "ORDER BY RANDOM()", 100L * page);
      std::printf("%-14s %5d %9.1f %9.1f %12.1f %9.1f %12zu\n", sort, page, percentile(ms, 0.5), percentile(ms, 0.95),
                  cpu_per_request, floor, body.size());
    }
  }
  const long rss_after = status_kib("VmRSS:");
  const long anon_after = status_kib("RssAnon:");
  const long file_after = status_kib("RssFile:");
  const auto heap_after = heap_mib();
  std::printf("resident memory: %.1f MiB before the first request, %.1f MiB after (growth %.1f MiB); peak %.1f MiB\n",
              rss_before / 1024.0, rss_after / 1024.0, (rss_after - rss_before) / 1024.0,
              status_kib("VmHWM:") / 1024.0);
  std::printf("  anonymous %.1f -> %.1f MiB (growth %.1f MiB), file-backed %.1f -> %.1f MiB (growth %.1f MiB)\n",
              anon_before / 1024.0, anon_after / 1024.0, (anon_after - anon_before) / 1024.0, file_before / 1024.0,
              file_after / 1024.0, (file_after - file_before) / 1024.0);
  const auto dirs_after = directory_memory(*library, directories);
  if (std::getenv("BENCH_STATEMENTS")) {
    auto pool = db::directory_db_pool(library->directory_dbs, 1);
    std::vector<db::PooledConnection> held;
    while (auto c = pool.try_get()) held.push_back(std::move(*c));
    for (auto& c : held)
      for (sqlite3_stmt* st = sqlite3_next_stmt(c->handle(), nullptr); st; st = sqlite3_next_stmt(c->handle(), st))
        std::printf("  statement %d bytes: %.300s\n", sqlite3_stmt_status(st, SQLITE_STMTSTATUS_MEMUSED, 0),
                    sqlite3_sql(st));
  }
  std::printf("idle directory connections: %ld -> %ld, page caches %.1f -> %.1f MiB, statements %.1f -> %.1f MiB\n",
              dirs_before.connections, dirs_after.connections, dirs_before.cache_mib, dirs_after.cache_mib,
              dirs_before.statements_mib, dirs_after.statements_mib);
  std::printf("allocator heap: in use %.1f -> %.1f MiB, free but kept %.1f -> %.1f MiB\n", heap_before.first,
              heap_after.first, heap_before.second, heap_after.second);
  // What stays once the list has been idle a moment (a trim after a burst runs on the pool).
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long rss_idle = status_kib("VmRSS:");
  const auto heap_idle = heap_mib();
  std::printf("after 2 s idle: resident %.1f MiB (growth %.1f MiB); heap in use %.1f MiB, free but kept %.1f MiB\n",
              rss_idle / 1024.0, (rss_idle - rss_before) / 1024.0, heap_idle.first, heap_idle.second);
  runtime.stop();
  return 0;
}
