// The managed Python runtime's install path on a generated archive of about 50 MiB: download from a
// loopback HTTPS server (size cap and SHA-256 while streaming) and checked unpack, beside the floor
// of `sha256sum` plus `tar -xzf` of the same file in the same run. Peak RSS growth of this process
// during the download and unpack is reported as a counter (VmHWM reset before each iteration).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "addons/python_archive.h"
#include "addons/python_download.h"
#include "core/log.h"
#include "platform/process.h"
#include "services/metadata/generation_sidecar.h"
#include "support/https_server.h"
#include "support/tar_fixture.h"
#include "support/test_env.h"
#include "proc_memory.h"

namespace {

namespace fs = std::filesystem;
namespace ta = tessara::addons;
using tessara::testing::TarEntry;

// A small deterministic generator: each call adds a fixed odd constant to the state, then
// scrambles a copy with shifts and multiplications. The same seed gives the same sequence, so the
// archive's contents repeat from run to run.
struct SplitMix {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// A runtime-shaped tree: folders of text modules and binary libraries, about 2 to 1 compressible.
void generate_archive(const fs::path& out) {
  // The table must keep 32 entries, because the text loop below picks a word with `rng.next() %
  // 32`.
  static const char* kWords[] = {"def", "return", "self", "import", "class", "None", "if", "else", "for", "in",
                                 "while", "try", "except", "raise", "lambda", "yield", "with", "as", "from",
                                 "value", "result", "path", "name", "data", "index", "count", "error", "text",
                                 "module", "object", "args", "kwargs"};
  SplitMix rng{42};
  tessara::testing::TarGzWriter w(out);
  w.add({"python/", TarEntry::Kind::Dir, "", "", 0755});
  for (int d = 0; d < 62; ++d) {
    const std::string dir = "python/lib/python3.12/pkg" + std::to_string(d) + "/";
    w.add({dir, TarEntry::Kind::Dir, "", "", 0755});
    for (int f = 0; f < 40; ++f) {
      // Sizes run from 8,192 to 73,727 bytes, about 40 KiB on average. Over 62 folders of 40 files
      // that makes roughly 97 MiB before compression.
      const std::size_t size = 8 * 1024 + rng.next() % (64 * 1024);
      std::string data;
      // Both loops below may pass the target: the 8-byte append by up to 7 bytes, a six-letter
      // word with its separator by up to 6. The 16 spare bytes keep the string from reallocating.
      data.reserve(size + 16);
      // Files 0, 3, ... 39, so 14 of every 40, hold random bytes that gzip can't shrink. The other
      // 26 are word text, which compresses well.
      if (f % 3 == 0) {
        while (data.size() < size) {
          std::uint64_t v = rng.next();
          data.append(reinterpret_cast<const char*>(&v), sizeof v);
        }
        w.add({dir + "lib" + std::to_string(f) + ".so", TarEntry::Kind::File, std::move(data), "", 0755});
      } else {
        while (data.size() < size) {
          data += kWords[rng.next() % 32];
          data += (rng.next() % 8 == 0) ? '\n' : ' ';
        }
        w.add({dir + "mod" + std::to_string(f) + ".py", TarEntry::Kind::File, std::move(data), "", 0644});
      }
    }
  }
  w.close();
}

using tessara::bench::reset_peak_rss;
using tessara::bench::status_kib;

// Member order matters: `archive` is built from `dir`, and the server, declared last, is destroyed
// first, before its folder. The handler captures `this`, so the object must stay where it was
// built.
struct Fixture {
  tessara::testing::TempDir dir;
  fs::path archive = dir / "cpython.tar.gz";
  ta::Asset asset;
  tessara::testing::HttpsServer server{[this](const std::string&) {
    tessara::testing::HttpsReply r;
    r.file = archive;
    return r;
  }};
  Fixture() {
    tessara::core::log::set_stdout(false);
    generate_archive(archive);
    // Size and digest are read from the finished file, so this has to follow `generate_archive`.
    asset = {"x86_64-unknown-linux-gnu", server.url("/cpython.tar.gz"),
             tessara::services::metadata::file_sha256_hex(archive), fs::file_size(archive)};
  }
};

// Built on the first call and then shared, so both benchmarks work on the same archive, and
// generating it falls outside the timed loops.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DownloadCheckUnpack(benchmark::State& state) {
  Fixture& fx = fixture();
  ta::PythonDownloadOptions options;
  options.ca_file = fx.server.ca_file();
  std::uint64_t growth_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path work = fx.dir / "ours";
    fs::remove_all(work);
    fs::create_directories(work / "runtime");
    reset_peak_rss();
    // Read after the peak is reset, so that the growth below counts from what the process already
    // holds.
    const std::uint64_t before = status_kib("VmRSS");
    state.ResumeTiming();
    // A returned value is the failure message; an empty result means success.
    if (auto failure = ta::download_python_archive(fx.asset, work / "runtime.tar.gz", options)) {
      state.SkipWithError(failure->c_str());
      break;
    }
    if (auto failure = ta::extract_python_archive(work / "runtime.tar.gz", work / "runtime")) {
      state.SkipWithError(failure->c_str());
      break;
    }
    state.PauseTiming();
    // Keeps the largest growth of all iterations, not the last or the average.
    growth_kib = std::max(growth_kib, status_kib("VmHWM") - before);
    state.ResumeTiming();
  }
  state.counters["archive_MiB"] = static_cast<double>(fx.asset.size) / (1024.0 * 1024.0);
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
}

void BM_Sha256sumPlusTar(benchmark::State& state) {
  Fixture& fx = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path work = fx.dir / "floor";
    fs::remove_all(work);
    fs::create_directories(work);
    state.ResumeTiming();
    tessara::platform::ProcessOptions sum;
    sum.argv = {"sha256sum", fx.archive.string()};
    tessara::platform::ProcessOptions tar;
    tar.argv = {"tar", "-xzf", fx.archive.string(), "-C", work.string()};
    // The two programs run one after the other, and `tar` is not started if the checksum fails.
    if (!tessara::platform::run_process(sum).success() || !tessara::platform::run_process(tar).success()) {
      state.SkipWithError("sha256sum or tar failed");
      break;
    }
  }
}

// Wall time is used because the work also runs outside the benchmark's own thread, in the server
// here and in child processes for the floor.
BENCHMARK(BM_DownloadCheckUnpack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Sha256sumPlusTar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
