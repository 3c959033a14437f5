// A burst of new files in a watched folder of the running program, beside a scan of as many files.
//
// The real headless program runs with its own data folder. First a folder holding N small PNGs is
// added (POST /api/directories), whose first scan_directory task imports them with fast import:
// the time until all N rows exist and until their thumbnails exist is the scan's. Then N other PNGs
// are copied at once into an empty watched folder: the same two times are the watcher's. A second
// burst of N more follows. Resident memory is sampled every 50 ms; each phase reports its peak.
// The three sets have distinct contents, so no thumbnail is shared between phases.
//
//   build/bench/bench_watcher_burst   (BRINDLEHUB_BIN overrides where the program is looked for;
//                                      WATCHER_BURST_FILES the number of files per set, 2000)
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <vips/vips.h>

#include "db/sqlite.h"
#include "platform/process.h"
#include "services/media/image_decode.h"
#include "support/loopback_port.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path program() {
  if (const char* p = std::getenv("BRINDLEHUB_BIN")) return p;
  fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
  for (const fs::path& c : {dir / "brindlehub", dir.parent_path() / "brindlehub"})
    if (fs::exists(c)) return c;
  return dir / "brindlehub";
}

int files_per_set() {
  if (const char* n = std::getenv("WATCHER_BURST_FILES")) return std::max(1, std::atoi(n));
  return 2000;
}

// One request on a fresh loopback connection; the status code (0 when nothing answered).
int http(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body,
         std::string* reply = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty())
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  [[maybe_unused]] auto sent = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (reply) *reply = raw;
  return raw.size() > 12 ? std::stoi(raw.substr(9, 3)) : 0;
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// N distinct 24x24 PNGs: the colour encodes the index.
void make_set(const fs::path& dir, int n, int salt) {
  tessara::services::ensure_vips_started();
  fs::create_directories(dir);
  std::vector<unsigned char> px(24 * 24 * 3);
  for (int i = 0; i < n; ++i) {
    const int v = i + salt * 100'000;
    for (std::size_t p = 0; p < px.size(); p += 3) {
      px[p] = static_cast<unsigned char>(v & 0xff);
      px[p + 1] = static_cast<unsigned char>((v >> 8) & 0xff);
      px[p + 2] = static_cast<unsigned char>(((v >> 16) & 0x0f) | ((p / 3) % 16) << 4);
    }
    VipsImage* im = vips_image_new_from_memory(px.data(), px.size(), 24, 24, 3, VIPS_FORMAT_UCHAR);
    vips_image_write_to_file(im, (dir / fmt::format("s{}-img{}.png", salt, i)).c_str(), nullptr);
    g_object_unref(im);
  }
}

std::int64_t image_rows(const fs::path& db) {
  try {
    auto c = tessara::db::Connection::open(db, tessara::db::OpenMode::ReadOnly);
    c.exec("PRAGMA busy_timeout = 5000");
    return c.query_one<std::int64_t>("SELECT COUNT(*) FROM images");
  } catch (const std::exception&) {
    return 0;
  }
}

std::size_t thumbnails(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

struct Phase {
  double rows_s = -1;
  double thumbs_s = -1;
  long peak_rss_kib = 0;
};

// Samples until both counts reached their targets (bounded at 10 minutes).
Phase watch_phase(pid_t pid, const std::function<std::int64_t()>& rows, std::int64_t rows_target,
                  const std::function<std::size_t()>& thumbs, std::size_t thumbs_target, Clock::time_point start) {
  Phase ph;
  const auto limit = start + std::chrono::minutes(10);
  while (Clock::now() < limit && (ph.rows_s < 0 || ph.thumbs_s < 0)) {
    ph.peak_rss_kib = std::max(ph.peak_rss_kib, rss_kib(pid));
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    if (ph.rows_s < 0 && rows() >= rows_target) ph.rows_s = t;
    if (ph.thumbs_s < 0 && thumbs() >= thumbs_target) ph.thumbs_s = t;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ph;
}

std::int64_t add_directory(std::uint16_t port, const fs::path& path) {
  std::string reply;
  http(port, "POST", "/api/directories", "{\"path\":\"" + path.string() + "\"}", &reply);
  auto at = reply.find("\"id\":");
  return at == std::string::npos ? -1 : std::stoll(reply.substr(at + 5));
}

void BM_WatcherBurst(benchmark::State& state) {
  const int n = files_per_set();
  for (auto _ : state) {
    std::string t = (fs::temp_directory_path() / "tessara-bench-watcher-XXXXXX").string();
    const fs::path root = ::mkdtemp(t.data());
    const fs::path data = root / "data";
    make_set(root / "scan", n, 1);
    make_set(root / "burst1", n, 2);
    make_set(root / "burst2", n, 3);
    fs::create_directories(root / "watched");

    const std::uint16_t port = tessara::testing::free_loopback_port();
    tessara::platform::ProcessOptions o;
    o.argv = {program().string()};
    o.env = {{"TESSARA_PORTABLE_DATA", data.string()}, {"TESSARA_PORT", std::to_string(port)}};
    o.stdout_mode = tessara::platform::Stdio::Null;
    o.stderr_mode = tessara::platform::Stdio::Inherit;
    auto child = tessara::platform::Child::spawn(o);
    for (int i = 0; i < 600 && http(port, "GET", "/api/images", "") != 200; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // The scan: a folder with N files, added and imported by its first scan task.
    auto start = Clock::now();
    const auto scan_id = add_directory(port, fs::canonical(root / "scan"));
    const fs::path scan_db = data / "directories" / (std::to_string(scan_id) + ".db");
    Phase scan = watch_phase(child.pid(), [&] { return image_rows(scan_db); }, n,
                             [&] { return thumbnails(data / "thumbnails"); }, static_cast<std::size_t>(n), start);

    // The bursts: N files copied at once into an empty watched folder, twice.
    const auto watched_id = add_directory(port, fs::canonical(root / "watched"));
    const fs::path watched_db = data / "directories" / (std::to_string(watched_id) + ".db");
    std::this_thread::sleep_for(std::chrono::seconds(2));  // its (empty) first scan
    Phase bursts[2];
    for (int b = 0; b < 2; ++b) {
      const fs::path from = root / (b == 0 ? "burst1" : "burst2");
      start = Clock::now();
      for (const auto& e : fs::directory_iterator(from))
        fs::copy_file(e.path(), fs::canonical(root / "watched") / e.path().filename());
      bursts[b] = watch_phase(child.pid(), [&] { return image_rows(watched_db); }, static_cast<std::int64_t>(n) * (b + 1),
                              [&] { return thumbnails(data / "thumbnails"); }, static_cast<std::size_t>(n) * (b + 2),
                              start);
    }
    ::kill(child.pid(), SIGTERM);
    child.wait();
    std::error_code ec;
    fs::remove_all(root, ec);

    state.counters["files"] = n;
    state.counters["scan_rows_s"] = scan.rows_s;
    state.counters["scan_thumbs_s"] = scan.thumbs_s;
    state.counters["scan_peak_rss_MiB"] = scan.peak_rss_kib / 1024.0;
    state.counters["burst_rows_s"] = bursts[0].rows_s;
    state.counters["burst_thumbs_s"] = bursts[0].thumbs_s;
    state.counters["burst_peak_rss_MiB"] = bursts[0].peak_rss_kib / 1024.0;
    state.counters["burst2_rows_s"] = bursts[1].rows_s;
    state.counters["burst2_thumbs_s"] = bursts[1].thumbs_s;
    state.counters["burst2_peak_rss_MiB"] = bursts[1].peak_rss_kib / 1024.0;
  }
}
BENCHMARK(BM_WatcherBurst)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
