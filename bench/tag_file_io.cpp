// Safe tag-file reads and atomic writes over 10,000 files of about 30 tags in 100 folders, each
// beside the bare system calls doing the same work in the same run:
//   read_sidecar_safely            vs open + read + close of the same files (target: within 4x)
//   write_sidecar_atomic, no overwrite vs exclusive create + write + fsync + no-replace rename
//                                     (target: within 1.25x), one loop after the other and
//                                     file by file in alternation (BM_WritesInterleaved's ratio)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include "services/tag_files/sidecar_files.h"
#include "services/tag_files/tag_text.h"

namespace {

namespace fs = std::filesystem;
namespace tf = tessara::services::tag_files;

constexpr int kFolders = 100;
constexpr int kFiles = 10'000;

struct FileSet {
  fs::path root;
  std::vector<fs::path> folders;
  std::vector<fs::path> files;
  std::vector<tf::StemGroup> groups;
  std::string text;  // about 30 tags
  int round = 0;     // write rounds use fresh names
};

FileSet& file_set() {
  static FileSet set = [] {
    FileSet s;
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp ? tmp : "/tmp") + "/tessara-bench-tagfiles-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    s.root = fs::canonical(tmpl);
    tf::TagSet tags;
    for (int i = 0; i < 30; ++i) tags.insert(fmt::format("tag_{}_{}", i, i % 2 ? "long hair" : "1girl"));
    s.text = tf::serialize_tag_line(tags);
    for (int f = 0; f < kFolders; ++f) {
      s.folders.push_back(s.root / fmt::format("folder{:03}", f));
      fs::create_directories(s.folders.back());
    }
    for (int i = 0; i < kFiles; ++i) {
      fs::path p = s.folders[i % kFolders] / fmt::format("image{:05}.txt", i);
      FILE* out = std::fopen(p.c_str(), "wb");
      std::fwrite(s.text.data(), 1, s.text.size(), out);
      std::fclose(out);
      s.files.push_back(p);
      tf::StemGroup g;
      g.sidecar_path = p;
      g.targets.push_back(tf::MediaTarget{"primary", p.string(), 1, i, s.root});
      s.groups.push_back(std::move(g));
    }
    return s;
  }();
  return set;
}

void BM_ReadSidecarSafely(benchmark::State& state) {
  auto& set = file_set();
  for (auto _ : state) {
    for (const auto& g : set.groups) {
      tf::SidecarRead r = tf::read_sidecar_safely(g);
      if (r.kind != tf::SidecarRead::Kind::Read) state.SkipWithError(r.message.c_str());
      benchmark::DoNotOptimize(r.snapshot.bytes.data());
    }
  }
  state.counters["files"] = kFiles;
}

void BM_OpenReadClose(benchmark::State& state) {
  auto& set = file_set();
  std::string buf(1048577, '\0');
  for (auto _ : state) {
    for (const auto& p : set.files) {
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      ssize_t n = ::read(fd, buf.data(), buf.size());
      ::close(fd);
      benchmark::DoNotOptimize(n);
    }
  }
  state.counters["files"] = kFiles;
}

// Fresh names for every round, so nothing is ever taken.
std::vector<fs::path> next_targets(FileSet& set, const char* kind) {
  ++set.round;
  std::vector<fs::path> out;
  out.reserve(kFiles);
  for (int i = 0; i < kFiles; ++i) out.push_back(set.folders[i % kFolders] / fmt::format("{}{}_{:05}.txt", kind, set.round, i));
  return out;
}

bool write_ours(const FileSet& set, const fs::path& t) {
  // The caller's stamp of the folder it validated; every write changes it, so it is taken anew.
  const tf::FileStamp stamp = tf::path_stamp(t.parent_path());
  return !tf::write_sidecar_atomic(set.root, t, set.text, false, stamp);
}

bool write_bare(const FileSet& set, const fs::path& t) {
  const fs::path temp = t.parent_path() / ".tmpBENCH0";
  int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  bool ok = fd >= 0 && ::write(fd, set.text.data(), set.text.size()) == static_cast<ssize_t>(set.text.size()) &&
            ::fsync(fd) == 0 && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE) == 0;
  ::close(fd);
  return ok;
}

void BM_WriteSidecarAtomic(benchmark::State& state) {
  auto& set = file_set();
  for (auto _ : state) {
    state.PauseTiming();
    auto targets = next_targets(set, "w");
    state.ResumeTiming();
    for (const auto& t : targets)
      if (!write_ours(set, t)) state.SkipWithError("write failed");
  }
  state.counters["files"] = kFiles;
}

void BM_BareWriteLoop(benchmark::State& state) {
  auto& set = file_set();
  for (auto _ : state) {
    state.PauseTiming();
    auto targets = next_targets(set, "b");
    state.ResumeTiming();
    for (const auto& t : targets)
      if (!write_bare(set, t)) state.SkipWithError("bare write failed");
  }
  state.counters["files"] = kFiles;
}

// fsync time swings with the other work on the disk, so the two write loops also run file by
// file in alternation, each timed on its own: both meet the same disk at the same moments.
void BM_WritesInterleaved(benchmark::State& state) {
  auto& set = file_set();
  double ours = 0, bare = 0;
  for (auto _ : state) {
    auto w = next_targets(set, "iw");
    auto b = next_targets(set, "ib");
    for (int i = 0; i < kFiles; ++i) {
      for (int k = 0; k < 2; ++k) {
        const bool ours_turn = (i + k) % 2 == 0;  // alternate which goes first
        const auto start = std::chrono::steady_clock::now();
        const bool ok = ours_turn ? write_ours(set, w[i]) : write_bare(set, b[i]);
        const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        (ours_turn ? ours : bare) += took;
        if (!ok) state.SkipWithError("write failed");
      }
    }
  }
  state.counters["ours_ms"] = ours / static_cast<double>(state.iterations());
  state.counters["bare_ms"] = bare / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / bare;
}

BENCHMARK(BM_ReadSidecarSafely)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenReadClose)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteSidecarAtomic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BareWriteLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WritesInterleaved)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  double ratio(const std::string& a, const std::string& b) const {
    auto x = times_.find(a + "/real_time"), y = times_.find(b + "/real_time");
    return x == times_.end() || y == times_.end() ? 0 : x->second / y->second;
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto& set = file_set();
  std::printf("%d files of %zu bytes in %d folders under %s\n", kFiles, set.text.size(), kFolders, set.root.c_str());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("read_sidecar_safely / open+read+close: %.2fx (target: within 4x)\n",
              reporter.ratio("BM_ReadSidecarSafely", "BM_OpenReadClose"));
  std::printf("write_sidecar_atomic / bare create+write+fsync+rename: %.2fx (target: within 1.25x)\n",
              reporter.ratio("BM_WriteSidecarAtomic/iterations:3", "BM_BareWriteLoop/iterations:3"));
  std::error_code ec;
  fs::remove_all(set.root, ec);
  benchmark::Shutdown();
  return 0;
}
