// Publications over the real routes on loopback, in one process and run:
//  - snapshot creation (POST /publications: the media file hashed in chunks on the blocking pool)
//    for a generated media file against `sha256sum` of the same file;
//  - delivery of that file (POST /publications/{id}/deliver: the file streamed and hashed as the
//    multipart upload) in turn with `curl -F snapshot_json=... -F file=@...` to the same receiver,
//    which reads and discards the bodies and counts their bytes: wall and CPU time of each side,
//    and the resident growth (VmHWM during the delivery over VmRSS before it);
//  - GET /publications over 1,000 publications of 10 targets each (p50), with the reading of the
//    rows into the answer and its serialisation timed apart, and the answer fetched by curl.
// BENCH_PUBLICATION_MIB sets the file's size (1024 when unset).
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/entry.h"
#include "child_run.h"
#include "proc_memory.h"
#include "core/log.h"
#include "online/publications.h"
#include "routes/online/publication_fixture.h"

namespace {

using namespace tessara;
using routes::online::testing::PublicationServer;
using routes::online::testing::Reply;
using Clock = std::chrono::steady_clock;

// An upload receiver on loopback: answers "Expect: 100-continue", reads the announced body and
// throws it away, counts the bytes, answers 201 with a small receipt and closes.
class DiscardBoard {
 public:
  DiscardBoard() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("the discard board cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~DiscardBoard() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/b"; }
  // The length of the last body read whole (0 after forget()).
  std::uint64_t last_body() const { return last_body_.load(); }
  void forget() { last_body_ = 0; }

 private:
  void loop() {
    while (!stopping_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      serve(c);
      ::close(c);
    }
  }
  static bool send_all(int c, std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void serve(int c) {
    std::string head;
    std::vector<char> buf(1 << 20);
    std::size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(c, buf.data(), 65536, 0);
      if (n <= 0) return;
      head.append(buf.data(), static_cast<std::size_t>(n));
    }
    std::string lower = head.substr(0, end);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    std::uint64_t length = 0;
    if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos)
      length = std::strtoull(lower.c_str() + p + 17, nullptr, 10);
    if (lower.find("100-continue") != std::string::npos && head.size() == end + 4 &&
        !send_all(c, "HTTP/1.1 100 Continue\r\n\r\n"))
      return;
    std::uint64_t got = head.size() - (end + 4);
    while (got < length) {
      const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      got += static_cast<std::uint64_t>(n);
    }
    last_body_ = got;
    const std::string body = R"({"state":"published","post_id":"1","canonical_url":"http://127.0.0.1/p/1"})";
    send_all(c, "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> last_body_{0};
  std::thread thread_;
};

std::uint64_t file_mib() {
  const char* v = std::getenv("BENCH_PUBLICATION_MIB");
  return v ? std::strtoull(v, nullptr, 10) : 1024;
}

struct Fixture {
  PublicationServer srv;
  DiscardBoard board;
  std::filesystem::path media;
  std::string source_id;
  std::string publication_id;
  std::string target_id;

  Fixture() {
    core::log::set_stdout(false);
    media = srv.add_image(1, "big.bin", std::nullopt);
    {
      std::ofstream out(media, std::ios::binary);
      std::mt19937_64 rng(42);
      std::vector<std::uint64_t> block((1 << 20) / 8);
      for (std::uint64_t i = 0; i < file_mib(); ++i) {
        for (auto& w : block) w = rng();
        out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
      }
    }
    // A board source whose uploads go to the discarding receiver.
    source_id = srv.add_source();
    srv.online_db().execute("UPDATE remote_sources SET normalized_base_url=?1 WHERE source_id=?2", board.base(),
                            source_id);
    Reply r = srv.create(srv.snapshot(1), {source_id});
    if (r.status != 201) throw std::runtime_error("creation failed: " + r.body);
    publication_id = r.json()["publication_id"].get<std::string>();
    target_id = srv.target_row(publication_id, source_id)["target_id"].get<std::string>();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CreateSnapshot(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    Reply r = f.srv.create(f.srv.snapshot(1), {f.source_id});
    if (r.status != 201) state.SkipWithError("creation failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_mib() << 20));
}

void BM_Sha256sum(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) bench::run_all({{"sh", "-c", "sha256sum \"$1\" >/dev/null", "sh", f.media.string()}});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_mib() << 20));
}

// User and system seconds of this process so far (the receiver and the delivery threads alike).
double process_cpu() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Delivery and `curl -F` in turn, so both see the same moments of a shared machine: each iteration
// runs one of each, the order swapped every other time. Beside the wall times, the CPU seconds of
// each side (this process's for the delivery, curl's plus this process's receiver for curl) tell
// the work done from the share of the machine it got.
void BM_DeliverBesideCurl(benchmark::State& state) {
  Fixture& f = fixture();
  std::string snapshot;
  {
    auto conn = f.srv.online_db();
    snapshot = *online::publication_snapshot_text(conn, f.publication_id);
  }
  const std::string url = f.board.base() + "/api/client/v1/publications";
  const double mib = static_cast<double>(file_mib());
  std::vector<double> ours_ms, curl_ms, ratios, ours_cpu, curl_cpu;
  double growth_mib = 0;
  auto deliver = [&] {
    {
      auto conn = f.srv.online_db();
      online::patch_publication_target(conn, f.publication_id, f.target_id, "queued", std::nullopt);
    }
    f.board.forget();
    bench::reset_peak_rss();
    const std::uint64_t before = bench::status_kib("VmRSS");
    const double cpu0 = process_cpu();
    const auto start = Clock::now();
    Reply r = f.srv.deliver(f.publication_id);
    ours_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ours_cpu.push_back(process_cpu() - cpu0);
    growth_mib = std::max(growth_mib, static_cast<double>(bench::status_kib("VmHWM") - before) / 1024.0);
    return r.status == 200 && r.body.find("\"published\"") != std::string::npos &&
           f.board.last_body() >= (file_mib() << 20);
  };
  auto upload = [&] {
    f.board.forget();
    const double cpu0 = process_cpu();
    const bench::ChildRun run = bench::run_all({{"curl", "-sS", "-o", "/dev/null", "-F", "snapshot_json=" + snapshot,
                                                 "-F", "file=@" + f.media.string(), url}});
    curl_ms.push_back(run.wall * 1e3);
    curl_cpu.push_back(run.cpu + process_cpu() - cpu0);
    return f.board.last_body() >= (file_mib() << 20);
  };
  bool curl_first = false;
  for (auto _ : state) {
    const bool ok = curl_first ? upload() && deliver() : deliver() && upload();
    if (!ok) state.SkipWithError("an upload did not arrive whole");
    ratios.push_back(curl_ms.back() / ours_ms.back());
    curl_first = !curl_first;
  }
  state.counters["ours_MiB_s"] = mib / (median(ours_ms) / 1e3);
  state.counters["curl_MiB_s"] = mib / (median(curl_ms) / 1e3);
  state.counters["ratio_p50"] = median(ratios);
  state.counters["ours_cpu_s"] = median(ours_cpu);
  state.counters["curl_cpu_s"] = median(curl_cpu);
  state.counters["rss_growth_MiB"] = growth_mib;
}

void BM_ListTargets(benchmark::State& state) {
  Fixture& f = fixture();
  static bool filled = false;
  if (!filled) {
    // 1,000 publications of 10 targets each on top of the few the other cases made.
    std::vector<std::string> sources;
    for (int i = 0; i < 10; ++i) sources.push_back(f.srv.add_source());
    std::string snapshot;
    {
      auto conn = f.srv.online_db();
      snapshot = *online::publication_snapshot_text(conn, f.publication_id);
      for (int i = 0; i < 1000; ++i) online::insert_publication(conn, snapshot, sources);
    }
    filled = true;
  }
  std::vector<double> samples;
  std::size_t targets = 0;
  std::string first;  // the first answer, every stored text rewritten afresh
  for (auto _ : state) {
    const auto start = Clock::now();
    Reply r = f.srv.srv_.get("/api/online/publications");
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (r.status != 200) state.SkipWithError("list failed");
    if (first.empty()) {
      first = r.body;
      targets = r.json()["publications"].size();
    } else if (r.body != first) {
      state.SkipWithError("the list's answer changed between requests");
    }
  }
  state.counters["answer_bytes"] = static_cast<double>(first.size());
  std::sort(samples.begin(), samples.end());
  state.counters["p50_ms"] = samples[samples.size() / 2];
  state.counters["entries"] = static_cast<double>(targets);
  // Where the time goes, after the timed loop: the rows read and written into the answer's text.
  std::vector<double> build;
  for (int i = 0; i < 5; ++i) {
    auto conn = f.srv.online_db();
    const auto t0 = Clock::now();
    const std::string list = online::list_publications(conn);
    benchmark::DoNotOptimize(list.data());
    build.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // The same answer fetched by curl, which tells the server's side from the test client's.
  std::vector<double> fetched;
  const std::string list_url = "http://127.0.0.1:" + std::to_string(f.srv.srv_.port()) + "/api/online/publications";
  for (int i = 0; i < 5; ++i) fetched.push_back(bench::run_all({{"curl", "-sS", "-o", "/dev/null", list_url}}).wall * 1e3);
  std::sort(fetched.begin(), fetched.end());
  state.counters["p50_curl_ms"] = fetched[2];
  std::sort(build.begin(), build.end());
  state.counters["p50_rows_ms"] = build[2];
}

}  // namespace

BENCHMARK(BM_CreateSnapshot)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DeliverBesideCurl)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();
BENCHMARK(BM_ListTargets)->Unit(benchmark::kMillisecond)->Iterations(21)->UseRealTime();

// The allocator as the program sets it up (before any thread starts), then the benchmarks.
int main(int argc, char** argv) {
  tessara::app::set_allocator_limits();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
