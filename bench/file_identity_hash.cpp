// Whole-file XXH64 over 10,000 files of mixed sizes, against `xxhsum -H1` over the same files in
// the same run. Prints the ratio of our time to xxhsum's (1.0 = as fast as the reference tool).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <unistd.h>

#include "platform/process.h"
#include "services/media/file_identity.h"

namespace {

namespace fs = std::filesystem;
using tessara::platform::ProcessOptions;
using tessara::platform::Stdio;

constexpr int kFiles = 10'000;

// Both benchmarks read the same paths. The byte total is summed from the sizes on disk, so the
// throughput figures count what was really written.
struct FileSet {
  fs::path dir;
  std::vector<std::string> paths;
  std::uint64_t bytes = 0;
};

// Sizes spread log-uniformly from 1 byte to 256 KiB, with every 500th file 4 MiB.
FileSet& file_set() {
  // Built on the first call and then shared, so both sides hash identical files.
  static FileSet set = [] {
    FileSet s;
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp ? tmp : "/tmp") + "/tessara-bench-hash-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    s.dir = tmpl;
    // The fixed seed repeats the same sizes and contents from run to run.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> log_size(0.0, std::log(256.0 * 1024));
    std::vector<char> data(4 * 1024 * 1024);
    for (auto& c : data) c = static_cast<char>(rng());
    for (int i = 0; i < kFiles; ++i) {
      // The exponent of a uniform draw favours small files: a draw of 6.24, about the middle of
      // the range, gives roughly 512 bytes. Indexes 0, 500, 1000 and so on take the large size, 20
      // files in all.
      std::size_t size = i % 500 == 0 ? data.size() : static_cast<std::size_t>(std::exp(log_size(rng)));
      auto path = s.dir / fmt::format("f{}.bin", i);
      // The start offset, at most 4095, varies the contents between files. Capping the length at
      // the buffer size less 4096 keeps offset plus length inside the buffer, so a large file
      // holds 4,190,208 bytes. The temporary stream closes at the end of the statement, before the
      // size is read back.
      std::ofstream(path, std::ios::binary).write(data.data() + (i % 4096), static_cast<std::streamsize>(
                                                                              std::min(size, data.size() - 4096)));
      s.paths.push_back(path.string());
      s.bytes += fs::file_size(path);
    }
    return s;
  }();
  return set;
}

void BM_full_file_hash(benchmark::State& state) {
  const auto& set = file_set();
  for (auto _ : state) {
    for (const auto& p : set.paths) benchmark::DoNotOptimize(tessara::services::full_file_hash(p));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * set.bytes));
  state.counters["files"] = kFiles;
}

void BM_xxhsum_H1(benchmark::State& state) {
  const auto& set = file_set();
  ProcessOptions o;
  o.argv = {"xxhsum", "-H1"};
  // One process receives every path, so its start-up cost is counted once per iteration, not once
  // per file.
  o.argv.insert(o.argv.end(), set.paths.begin(), set.paths.end());
  o.stdout_mode = Stdio::Null;
  for (auto _ : state) {
    auto r = tessara::platform::run_process(o);
    if (!r.success()) state.SkipWithError("xxhsum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * set.bytes));
  state.counters["files"] = kFiles;
}

// Wall time is needed because xxhsum works in a child process. It also adds the "/real_time"
// suffix that main looks up.
BENCHMARK(BM_full_file_hash)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_xxhsum_H1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each run's real time per iteration so the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Aggregate rows such as means are skipped; with repetitions, the last one is kept.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Creates the files before any timing starts.
  const auto& set = file_set();
  std::printf("%d files, %.1f MiB in %s\n", kFiles, set.bytes / 1048576.0, set.dir.c_str());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ours = reporter.times_.find("BM_full_file_hash/real_time");
  auto ref = reporter.times_.find("BM_xxhsum_H1/real_time");
  // A filter that leaves out either benchmark also drops the ratio.
  if (ours != reporter.times_.end() && ref != reporter.times_.end())
    std::printf("full_file_hash / xxhsum -H1 time ratio: %.2f\n", ours->second / ref->second);
  std::error_code ec;
  fs::remove_all(set.dir, ec);
  benchmark::Shutdown();
  return 0;
}
