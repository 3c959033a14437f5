// Extraction of a restoration package of about 500 MB (.tar.zst: five large incompressible files and
// 10,000 small text files) with every entry checked, beside `tar --zstd -xf` of the same file into a
// fresh folder of the same file system in the same run. Peak RSS growth of this process during the
// extraction is reported as a counter (VmHWM reset before each iteration).
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "addons/lada_install/lada_extract.h"
#include "platform/process.h"
#include "support/raw_tar.h"
#include "support/test_env.h"
#include "proc_memory.h"

namespace {

namespace fs = std::filesystem;
namespace ta = tessara::addons;

// A SplitMix64 generator: each call adds a fixed step to the state (unsigned, so it wraps) and
// mixes a copy of it. The output depends only on the seed and the number of calls, which makes the
// generated archive's contents repeatable.
struct SplitMix {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

void generate_archive(const fs::path& out) {
  SplitMix rng{7};
  tessara::testing::ZstdFileWriter z(out, 3);
  // The tar stream writes into the compressor's sink, so `z` must outlive `tar`, and below the tar
  // is ended before the zstd stream is finished.
  tessara::testing::RawTar tar(z.sink());
  tar.folder("runtime/");
  tar.folder("runtime/lib/");
  std::string chunk(1 << 20, '\0');
  for (int f = 0; f < 5; ++f) {
    // 90 MiB is exactly 90 chunks. The size goes into the entry header before any data is written,
    // so it must stay a multiple of the chunk size, or the data would run past what the header
    // promises.
    const std::uint64_t size = 90ull << 20;
    tar.entry({"runtime/lib/libtorch" + std::to_string(f) + ".so", '0', size, 0755}, {});
    for (std::uint64_t done = 0; done < size; done += chunk.size()) {
      // Refilled for each write, so that zstd finds no repeats to shrink. The chunk length is a
      // multiple of 8, which keeps the last copy inside the buffer.
      for (std::size_t i = 0; i < chunk.size(); i += 8) {
        const std::uint64_t v = rng.next();
        std::memcpy(&chunk[i], &v, 8);
      }
      tar.raw(chunk);
    }
  }
  static const char* kWords[] = {"def", "return", "self", "import", "class", "None", "tensor", "model"};
  for (int d = 0; d < 100; ++d) {
    const std::string dir = "runtime/site/pkg" + std::to_string(d) + "/";
    tar.folder(dir);
    for (int f = 0; f < 100; ++f) {
      std::string data;
      // Between 4,096 and 16,383 bytes. The text stops at the first word that reaches the size, so
      // it can end up to 6 bytes over ("return" plus a space adds 7).
      const std::size_t size = 4096 + rng.next() % 12288;
      while (data.size() < size) {
        data += kWords[rng.next() % 8];
        data += ' ';
      }
      tar.file(dir + "mod" + std::to_string(f) + ".py", data);
    }
  }
  tar.end();
  z.finish();
}

using tessara::bench::reset_peak_rss;
using tessara::bench::status_kib;

struct Fixture {
  tessara::testing::TempDir dir;
  // Initialised from `dir`, so it must stay declared after it; the constructor body then fills the
  // file.
  fs::path archive = dir / "linux_x86_64_cuda.tar.zst";
  Fixture() { generate_archive(archive); }
};

Fixture& fixture() {
  // Built on first use and shared, so both benchmarks unpack the same archive. Each calls this
  // before its timing loop, which keeps the generation out of the figures.
  static Fixture f;
  return f;
}

void BM_ExtractLadaPackage(benchmark::State& state) {
  Fixture& fx = fixture();
  std::atomic<bool> cancelled{false};
  std::uint64_t growth_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path work = fx.dir / "ours";
    fs::remove_all(work);
    fs::create_directories(work);
    // The peak is reset after the old tree is removed and just before the baseline is read, so the
    // difference below covers the extraction alone.
    reset_peak_rss();
    const std::uint64_t before = status_kib("VmRSS");
    state.ResumeTiming();
    // A returned value is the failure message; an empty one means success.
    if (auto failure = ta::extract_lada_packages({{"linux_x86_64_cuda", fx.archive, 1ull << 40, "runtime"}}, work,
                                                 cancelled)) {
      state.SkipWithError(failure->c_str());
      break;
    }
    state.PauseTiming();
    // Keeps the largest growth of all iterations, not the last one.
    growth_kib = std::max(growth_kib, status_kib("VmHWM") - before);
    state.ResumeTiming();
  }
  state.counters["archive_MiB"] = static_cast<double>(fs::file_size(fx.archive)) / (1024.0 * 1024.0);
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
}

void BM_TarZstdExtract(benchmark::State& state) {
  Fixture& fx = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path work = fx.dir / "floor";
    fs::remove_all(work);
    fs::create_directories(work);
    state.ResumeTiming();
    tessara::platform::ProcessOptions tar;
    tar.argv = {"tar", "--zstd", "-xf", fx.archive.string(), "-C", work.string()};
    if (!tessara::platform::run_process(tar).success()) {
      state.SkipWithError("tar failed");
      break;
    }
  }
}

// Wall time is used because the tar side works in a child process, whose CPU time would not show
// in this thread's.
BENCHMARK(BM_ExtractLadaPackage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TarZstdExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
