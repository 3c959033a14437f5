// Reading a dropped studio file of 1, 8 and 32 MiB the way the desktop command does (registration,
// checked and capped read, reply written with Base64), beside a plain read of the same file from
// disk in the same run, and beside the reply made with plain buffers (the file read into a string,
// its Base64 text made on its own, then appended to the reply's head). Counters: peak resident
// growth during one read (MiB).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "core/base64.h"
#include "platform/file_io.h"
#include "proc_memory.h"
#include "services/desktop/create_drops.h"

namespace {

namespace fs = std::filesystem;

fs::path bench_file(std::size_t mib) {
  static const fs::path dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp ? tmp : "/tmp") + "/tessara-bench-drop-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  const fs::path p = dir / ("drop-" + std::to_string(mib) + ".png");
  if (!fs::exists(p)) {
    std::string data(mib * 1024 * 1024, '\0');
    std::mt19937_64 rng(mib);
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  return p;
}

void BM_DropReadReply(benchmark::State& state) {
  const fs::path p = bench_file(static_cast<std::size_t>(state.range(0)));
  tessara::services::CreateFileDrops drops;
  double peak_mib = 0;
  for (auto _ : state) {
    drops.register_drop({p.string()});
    tessara::bench::reset_peak_rss();
    const auto before = tessara::bench::status_kib("VmRSS");
    std::string reply = tessara::services::write_drop_file_reply(tessara::services::read_create_drop_file(drops, p.string()));
    benchmark::DoNotOptimize(reply.data());
    peak_mib = std::max(peak_mib, (tessara::bench::status_kib("VmHWM") - before) / 1024.0);
  }
  state.counters["peak_growth_MiB"] = peak_mib;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 1024 * 1024);
}

void BM_DropReplyPlainBuffers(benchmark::State& state) {
  const fs::path p = bench_file(static_cast<std::size_t>(state.range(0)));
  double peak_mib = 0;
  for (auto _ : state) {
    tessara::bench::reset_peak_rss();
    const auto before = tessara::bench::status_kib("VmRSS");
    tessara::platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    std::string bytes(static_cast<std::size_t>(state.range(0)) * 1024 * 1024 + 1, '\0');
    bytes.resize(tessara::platform::read_full(fd.get(), bytes.data(), bytes.size()));
    std::string reply = R"({"name":"drop.png","mime":"image/png","bytes":")";
    reply += tessara::core::base64_encode_padded(bytes);
    reply += "\"}";
    benchmark::DoNotOptimize(reply.data());
    peak_mib = std::max(peak_mib, (tessara::bench::status_kib("VmHWM") - before) / 1024.0);
  }
  state.counters["peak_growth_MiB"] = peak_mib;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 1024 * 1024);
}

void BM_DiskRead(benchmark::State& state) {
  const fs::path p = bench_file(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    tessara::platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    std::string bytes = tessara::platform::read_up_to(fd.get(), 64u * 1024 * 1024);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 1024 * 1024);
}

BENCHMARK(BM_DropReadReply)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DropReplyPlainBuffers)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiskRead)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
