// The whole adjustment job and the preview render on a 6000x4000 picture (ffmpeg `gradients` with
// light noise), as JPEG and as PNG, side by side with libvips' command-line tools doing the same
// kind of work on the same files in the same run:
//   job      vs  `vips linear in t.v a b --uchar` + `vips gamma t.v out.<same format>`
//   preview  vs  `vips copy in.png out.webp[lossless]`
// Every side runs in child processes of its own, so wall time, CPU time and peak resident memory
// are that side's. Each is run `--runs` times (default 3) and the median wall time is shown.
//
//   bench_adjustment_job [--runs N] [--data DIR]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <unistd.h>

#include "child_run.h"
#include "core/log.h"
#include "db/library.h"
#include "services/media/adjustment_preview.h"
#include "services/media/file_identity.h"
#include "services/media/image_adjust_job.h"

namespace {

namespace fs = std::filesystem;
using namespace tessara;
using bench::ChildRun;
using bench::Clock;
using bench::seconds_since;

// The values of every run: a brightness, contrast and gamma change together.
constexpr services::ImageAdjustmentRequest kValues{10, -5, 20};

fs::path temp_root() {
  const char* t = std::getenv("TMPDIR");
  return fs::path(t && *t ? t : "/tmp");
}

void write_seconds(const fs::path& work, double s) { std::ofstream(work / "seconds") << fmt::format("{}", s); }
double read_seconds(const fs::path& work) {
  double s = 0;
  std::ifstream(work / "seconds") >> s;
  return s;
}

// In the child: a fresh library with the picture as its one item, then the timed job.
int job_child(const fs::path& source, const fs::path& work) {
  core::log::set_stdout(false);
  fs::remove_all(work / "lib");
  fs::create_directories(work / "lib");
  const fs::path live = work / ("live" + source.extension().string());
  fs::copy_file(source, live, fs::copy_options::overwrite_existing);
  db::LibraryRegistry registry(db::open_library(work / "lib", "Bench"));
  const std::string hash = services::compute_file_hash(live);
  std::int64_t id = 0;
  {
    auto pool = db::directory_db_pool(registry.primary()->directory_dbs, 1);
    auto conn = pool.get();
    conn->execute("INSERT INTO images (filename, original_filename, file_hash) VALUES (?1, ?2, ?3)",
                  hash.substr(0, 16) + source.extension().string(), live.filename().string(), hash);
    id = conn->last_insert_rowid();
    conn->execute("INSERT INTO image_files (image_id, original_path, file_exists, file_status) VALUES (?1, ?2, 1, 'available')",
                  id, live.string());
  }
  const auto t = Clock::now();
  const auto reply = services::run_image_adjustment(registry, {1, "primary", {}}, id, kValues, hash);
  write_seconds(work, seconds_since(t));
  return reply.value("adjusted", false) ? 0 : 1;
}

// In the child: the timed render of one preview into a fresh cache.
int preview_child(const fs::path& source, const fs::path& work) {
  core::log::set_stdout(false);
  fs::remove_all(work / "cache");
  const std::string hash = services::compute_file_hash(source);
  const auto t = Clock::now();
  services::render_adjustment_preview(source, hash, work / "cache", "preview.webp", kValues);
  write_seconds(work, seconds_since(t));
  return fs::exists(work / "cache" / "preview.webp") ? 0 : 1;
}

struct Side {
  double wall = 0;      // median over the runs
  double inner = 0;     // median of the time the child measured itself (0: not measured)
  double cpu = 0;       // of the median run
  long peak_kib = 0;    // largest over the runs
};

template <class F>
Side repeat(int runs, F&& once) {
  std::vector<std::pair<ChildRun, double>> all;
  for (int i = 0; i < runs; ++i) all.push_back(once());
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first.wall < b.first.wall; });
  Side s;
  const auto& mid = all[all.size() / 2];
  s.wall = mid.first.wall;
  s.cpu = mid.first.cpu;
  std::vector<double> inner;
  for (const auto& r : all) {
    s.peak_kib = std::max(s.peak_kib, r.first.peak_kib);
    inner.push_back(r.second);
  }
  std::sort(inner.begin(), inner.end());
  s.inner = inner[inner.size() / 2];
  return s;
}

void print(const char* name, const Side& s) {
  std::printf("  %-44s wall %6.2f s%s  CPU %6.2f s  peak resident %5.0f MiB\n", name, s.wall,
              s.inner > 0 ? fmt::format(" (job {:.2f} s)", s.inner).c_str() : "", s.cpu,
              static_cast<double>(s.peak_kib) / 1024.0);
}

void make_picture(const fs::path& out) {
  if (fs::exists(out)) return;
  std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                                  "gradients=s=6000x4000:seed=7:d=1", "-vf", "noise=alls=6:allf=u", "-frames:v", "1"};
  if (out.extension() == ".png") {
    cmd.insert(cmd.end(), {"-pix_fmt", "rgb24"});
  } else {
    cmd.insert(cmd.end(), {"-pix_fmt", "yuvj444p", "-q:v", "2"});
  }
  cmd.push_back(out.string());
  bench::run_all({cmd});
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  fs::path data = temp_root() / "tessara-bench-adjustments";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--data" && i + 1 < argc) {
      data = argv[++i];
    } else if (a == "--job-child" && i + 2 < argc) {
      return job_child(argv[i + 1], argv[i + 2]);
    } else if (a == "--preview-child" && i + 2 < argc) {
      return preview_child(argv[i + 1], argv[i + 2]);
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--data DIR]\n", argv[0]);
      return 2;
    }
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  fs::create_directories(data);
  const fs::path work = temp_root() / fmt::format("tessara-bench-adjustments-work-{}", ::getpid());
  fs::create_directories(work);

  for (const std::string ext : {"jpg", "png"}) {
    const fs::path source = data / ("in." + ext);
    make_picture(source);
    std::printf("%s, 6000x4000, %.1f MiB; values brightness %d, contrast %d, gamma %d; %d runs\n", source.string().c_str(),
                static_cast<double>(fs::file_size(source)) / (1024.0 * 1024.0), kValues.brightness, kValues.contrast,
                kValues.gamma, runs);
    const Side job = repeat(runs, [&] {
      const ChildRun r = bench::run_all({{self, "--job-child", source.string(), work.string()}});
      return std::make_pair(r, read_seconds(work));
    });
    const fs::path mid = work / "mid.v";
    const fs::path out = work / ("vips-out." + ext);
    const Side vips = repeat(runs, [&] {
      const ChildRun r = bench::run_in_turn({{"vips", "linear", source.string(), mid.string(), "1.1", "0", "--uchar"},
                                             {"vips", "gamma", mid.string(), out.string(), "--exponent", "0.8"}});
      fs::remove(mid);
      return std::make_pair(r, 0.0);
    });
    print("adjustment job (child process)", job);
    print("vips linear + vips gamma + save", vips);
    std::printf("  ratio: job child / vips %.2fx, job alone / vips %.2fx\n", job.wall / vips.wall, job.inner / vips.wall);

    if (ext == "png") {
      const Side preview = repeat(runs, [&] {
        const ChildRun r = bench::run_all({{self, "--preview-child", source.string(), work.string()}});
        return std::make_pair(r, read_seconds(work));
      });
      const fs::path webp = work / "vips-copy.webp";
      const Side copy = repeat(runs, [&] {
        const ChildRun r = bench::run_all({{"vips", "copy", source.string(), webp.string() + "[lossless]"}});
        return std::make_pair(r, 0.0);
      });
      print("preview render (child process)", preview);
      print("vips copy in.png out.webp[lossless]", copy);
      std::printf("  ratio: preview child / vips %.2fx; sizes: preview %.1f MiB, vips %.1f MiB\n",
                  preview.wall / copy.wall,
                  static_cast<double>(fs::file_size(work / "cache" / "preview.webp")) / (1024.0 * 1024.0),
                  static_cast<double>(fs::file_size(webp)) / (1024.0 * 1024.0));
    }
    std::fflush(stdout);
  }
  fs::remove_all(work);
  return 0;
}
