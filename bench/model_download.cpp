// A tagger model download of about 1 GiB from a loopback hub, beside `curl -s -o` of the same
// address followed by `sync` of the written file (the floor: one transfer, one write, one flush).
// The hub generates its body from one 1 MiB block, so the process's resident growth is the
// download's own. Files land in a folder under $BENCH_DIR (default /tmp), on disk, not in memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>

#include "child_run.h"
#include "core/log.h"
#include "core/runtime.h"
#include "proc_memory.h"
#include "services/tagger_models/model_download.h"
#include "services/tagger_models/model_downloads.h"

namespace {

namespace fs = std::filesystem;
namespace tm = tessara::services::tagger_models;
using tessara::bench::run_all;

// 2^30 bytes, or 1024 blocks of 1 MiB. The hub announces this length and both benchmarks compare
// the file's size with it.
constexpr std::uint64_t kBodyBytes = std::uint64_t{1} << 30;

// Answers every request with kBodyBytes of a repeated block, one connection at a time.
class StreamingHub {
 public:
  StreamingHub() : block_(1 << 20, 'w') {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // sin_port was left at zero, so the kernel chose a free port; getsockname reads it back for
    // base_url().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    // Started last, once the socket listens and the other members are set, because serve() uses
    // them at once.
    thread_ = std::thread([this] { serve(); });
  }
  // The flag must be set before the join, or serve() would never leave its loop. The listening
  // socket is closed only after the thread has stopped using it.
  ~StreamingHub() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets an idle loop look at stop_ again; a plain accept could block the
      // destructor's join for good.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      std::string head;
      // The blank line may be split between two reads, so the search runs over all the text
      // gathered so far. The request's path is not looked at.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                              std::to_string(kBodyBytes) + "\r\nConnection: close\r\n\r\n";
      bool ok = ::send(c, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
      // send may take less than a whole block. The next call starts at the front of the block
      // again, which does not alter the body because its bytes are all 'w'.
      for (std::uint64_t sent = 0; ok && sent < kBodyBytes;) {
        const ssize_t n = ::send(c, block_.data(), block_.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::uint64_t>(n);
      }
      ::close(c);
    }
  }

  std::string block_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An empty BENCH_DIR counts as unset. The process id keeps two runs apart, and each benchmark
// removes the folder at its end, so the next call creates it again.
fs::path bench_dir() {
  const char* base = std::getenv("BENCH_DIR");
  fs::path dir = fs::path(base && *base ? base : "/tmp") / ("bench-model-download-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

StreamingHub& hub() {
  static StreamingHub h;
  return h;
}

void BM_CurlPlusSync(benchmark::State& state) {
  const fs::path dir = bench_dir();
  const std::string file = (dir / "curl.onnx").string();
  const std::string url = hub().base_url() + "/SmilingWolf/wd-vit-tagger-v3/resolve/main/model.onnx";
  for (auto _ : state) {
    run_all({{"curl", "-s", "-o", file, url}});
    run_all({{"sync", file}});
    // The size check and the removal are kept out of the time, and the next pass writes a new file
    // instead of overwriting one.
    state.PauseTiming();
    if (fs::file_size(file) != kBodyBytes) state.SkipWithError("short file");
    fs::remove(file);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
  fs::remove_all(dir);
}

void BM_RunModelDownload(benchmark::State& state) {
  tessara::core::log::set_stdout(false);
  const fs::path dir = bench_dir();
  tessara::services::ModelDownloadOptions options;
  options.hub_url = hub().base_url();
  options.files["vit-v3"] = {{"model.onnx", {}, {}, {}}};
  auto downloads = std::make_shared<tessara::services::ModelDownloads>(options);
  // The result of find_model is dereferenced at once, so the id must be one it knows.
  const tm::ModelSpec model = tm::model_for_download(*tm::find_model("vit-v3"), *downloads);
  tessara::core::Runtime runtime(2);
  double growth_mib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tm::ModelDownloadState starting;
    starting.status = tm::ModelDownloadStatus::Downloading;
    downloads->insert("vit-v3", starting);
    // The peak is reset before each pass and the resident size read after it, so an earlier pass's
    // peak does not count towards this one.
    tessara::bench::reset_peak_rss();
    const auto rss_before = tessara::bench::status_kib("VmRSS");
    state.ResumeTiming();

    std::promise<void> done;
    // The handler ignores the exception pointer: success is judged from the entry in downloads and
    // the file's size. It refers to the local promise, which is still alive because this thread
    // waits for it below.
    boost::asio::co_spawn(runtime.executor(), tm::run_model_download(model, dir, downloads),
                          [&done](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();

    state.PauseTiming();
    // Keeps the largest growth of the passes, turned from KiB into MiB: 5120 KiB gives 5.0.
    growth_mib = std::max(growth_mib,
                          static_cast<double>(tessara::bench::status_kib("VmHWM") - rss_before) / 1024.0);
    const auto result = downloads->get("vit-v3");
    // The order of the tests matters: a missing entry is caught before it is dereferenced, and the
    // size is asked for only once the status says the file was downloaded.
    if (!result || result->status != tm::ModelDownloadStatus::Downloaded ||
        fs::file_size(dir / "model.onnx") != kBodyBytes)
      state.SkipWithError(result && result->error ? result->error->c_str() : "download failed");
    fs::remove(dir / "model.onnx");
    state.ResumeTiming();
  }
  state.counters["rss_growth_mib"] = growth_mib;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
  fs::remove_all(dir);
}

// Wall time is used because the work happens in child processes or on the runtime's threads, which
// this thread's CPU time would leave out.
BENCHMARK(BM_CurlPlusSync)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RunModelDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
