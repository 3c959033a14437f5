// The thumbnail and hashing passes of import completion over a folder of generated 12-megapixel
// JPEGs (4000x3000, photo-like), after a fast scan, side by side with `vipsthumbnail` over the same
// files in the same run. Each side runs in a child process of its own, so its wall time and peak
// resident memory are its own.
//
//   bench_completion [--files N] [--threads T] [--data DIR]
//
// --files    pictures (default 1000); reused while DIR holds them
// --threads  TESSARA_TASK_QUEUE_WORKERS for the completion child (unset by default, so the thread
//            rule gives the logical processors clamped to 1..8), and as many vipsthumbnail processes
// --data     where the pictures live (default $TMPDIR/tessara-bench-completion)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <unistd.h>
#include <vips/vips.h>

#include "app/entry.h"
#include "child_run.h"
#include "core/events.h"
#include "core/log.h"
#include "core/sync.h"
#include "db/library.h"
#include "core/app_state.h"
#include "services/media/image_decode.h"
#include "services/tasks/complete_directory_imports.h"
#include "services/tasks/scan_directory.h"
#include "services/media/thumbnails.h"

namespace {

namespace fs = std::filesystem;
using tessara::bench::Clock;
using tessara::bench::seconds_since;
using namespace tessara;

fs::path temp_root() {
  const char* t = std::getenv("TMPDIR");
  return fs::path(t && *t ? t : "/tmp");
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- generated pictures --------------------------------------------------------------------------

// One 4000x3000 JPEG: a smooth random scene with fine grain on top, so it compresses and decodes
// like a photograph. The files differ only by a comment segment after SOI, which gives each its
// own content hash while every decode costs the same.
void generate(const fs::path& data, int files) {
  services::ensure_vips_started();
  VipsImage *coarse[3], *scene = nullptr, *big = nullptr, *cropped = nullptr, *grain = nullptr, *sum = nullptr,
                        *out = nullptr;
  for (int b = 0; b < 3; ++b)
    vips_gaussnoise(&coarse[b], 4000 / 32 + 1, 3000 / 32 + 1, "sigma", 55.0, "mean", 128.0, "seed", b, nullptr);
  vips_gaussnoise(&grain, 4000, 3000, "sigma", 4.0, "mean", 0.0, "seed", 9, nullptr);
  vips_bandjoin(coarse, &scene, 3, nullptr);
  vips_resize(scene, &big, 32.0, nullptr);
  vips_crop(big, &cropped, 0, 0, 4000, 3000, nullptr);
  vips_add(cropped, grain, &sum, nullptr);
  vips_cast_uchar(sum, &out, nullptr);
  out->Type = VIPS_INTERPRETATION_sRGB;
  void* buf = nullptr;
  size_t len = 0;
  if (vips_jpegsave_buffer(out, &buf, &len, "Q", 85, nullptr) != 0) {
    std::fprintf(stderr, "jpeg encode failed: %s\n", vips_error_buffer());
    std::exit(1);
  }
  const std::string jpeg(static_cast<const char*>(buf), len);
  g_free(buf);
  for (auto* i : {scene, big, cropped, grain, sum, out}) g_object_unref(i);
  for (auto* i : coarse) g_object_unref(i);

  fs::remove_all(data);
  fs::create_directories(data);
  for (int i = 0; i < files; ++i) {
    const std::string text = fmt::format("bench picture {}", i);
    std::string segment = "\xFF\xFE";
    segment += static_cast<char>((text.size() + 2) >> 8);
    segment += static_cast<char>((text.size() + 2) & 0xff);
    segment += text;
    std::ofstream f(data / fmt::format("img_{:05}.jpg", i), std::ios::binary);
    f << jpeg.substr(0, 2) << segment << jpeg.substr(2);
  }
}

int count_files(const fs::path& data) {
  std::error_code ec;
  if (!fs::is_directory(data, ec)) return 0;
  int n = 0;
  for (const auto& e : fs::directory_iterator(data))
    if (e.path().extension() == ".jpg") ++n;
  return n;
}

// ---- measured children ---------------------------------------------------------------------------

using tessara::bench::ChildRun;
using tessara::bench::run_all;

// In the child: a fast scan of the folder into a fresh library, then the completion pass, each
// timed. The peak resident size is reset between the two, so what the parent reads is the pass's.
int completion_child(const fs::path& data, const fs::path& library_root) {
  core::log::set_stdout(false);
  fs::remove_all(library_root);
  fs::create_directories(library_root);
  auto state = std::make_shared<core::AppState>();
  state->libraries = std::make_shared<db::LibraryRegistry>(db::open_library(library_root, "Bench"));
  state->events = std::make_shared<core::EventBus>();
  const db::LibraryContext& library = *state->libraries->primary();
  std::int64_t dir = 0;
  {
    auto conn = library.pool.get();
    conn->execute("INSERT INTO watch_directories (path, name, show_music) VALUES (?1, 'bench', 0)", data.string());
    dir = conn->last_insert_rowid();
  }
  auto t = Clock::now();
  const auto counts = services::run_directory_scan(*state, library, data.string(), dir, true, false, true);
  const double scan = seconds_since(t);

  std::ofstream("/proc/self/clear_refs") << "5";
  services::CompletionOptions options;
  std::atomic<double> thumbnails_done{0};
  const std::uint64_t total = counts.found;
  t = Clock::now();
  options.after_thumbnail = [&](std::uint64_t processed) {
    if (processed == total) thumbnails_done = seconds_since(t);
  };
  const auto summary = services::complete_directory_imports(*state, library, dir, core::CancellationToken(), options);
  const double pass = seconds_since(t);
  const std::string status = read_all("/proc/self/status");
  long hwm = 0;
  if (auto at = status.find("VmHWM:"); at != std::string::npos) hwm = std::strtol(status.c_str() + at + 6, nullptr, 10);

  std::printf("  fast scan:  %llu files in %.2f s (%.0f files/s)\n", static_cast<unsigned long long>(counts.found),
              scan, static_cast<double>(counts.found) / scan);
  std::printf("  completion: %zu threads, %llu thumbnails, %llu perceptual hashes in %.2f s = %.1f images/s, "
              "peak resident %.0f MiB (thumbnail pass %.2f s, hashing pass %.2f s)\n",
              services::thumbnail_thread_count(), static_cast<unsigned long long>(summary.thumbnails),
              static_cast<unsigned long long>(summary.perceptual_hashes), pass,
              static_cast<double>(summary.thumbnails) / pass, static_cast<double>(hwm) / 1024.0,
              thumbnails_done.load(), pass - thumbnails_done.load());
  // The parent sets the thumbnail pass against the floor.
  std::ofstream(library_root.parent_path() / "thumbnail-pass") << fmt::format("{} {}", summary.thumbnails, thumbnails_done.load());
  return summary.thumbnails == counts.found ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  tessara::app::set_allocator_limits();  // the program's own allocator settings, in every child too
  int files = 1000;
  int threads = 0;
  fs::path data = temp_root() / "tessara-bench-completion";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--files" && i + 1 < argc)
      files = std::atoi(argv[++i]);
    else if (a == "--threads" && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else if (a == "--data" && i + 1 < argc)
      data = argv[++i];
    else if (a == "--generate-child" && i + 2 < argc) {
      generate(argv[i + 1], std::atoi(argv[i + 2]));
      return 0;
    } else if (a == "--completion-child" && i + 2 < argc) {
      return completion_child(argv[i + 1], argv[i + 2]);
    } else {
      std::fprintf(stderr, "usage: %s [--files N] [--threads T] [--data DIR]\n", argv[0]);
      return 2;
    }
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  if (count_files(data) != files) {
    std::printf("generating %d pictures of 4000x3000 in %s\n", files, data.string().c_str());
    run_all({{self, "--generate-child", data.string(), std::to_string(files)}});
  }
  const fs::path work = temp_root() / fmt::format("tessara-bench-completion-work-{}", ::getpid());
  fs::create_directories(work);

  std::vector<std::string> env;
  if (threads > 0) env.push_back(fmt::format("TESSARA_TASK_QUEUE_WORKERS={}", threads));
  std::printf("import completion over %d JPEGs of 12 MP (%s)\n", files,
              threads > 0 ? fmt::format("TESSARA_TASK_QUEUE_WORKERS={}", threads).c_str()
                          : "TESSARA_TASK_QUEUE_WORKERS unset");
  std::fflush(stdout);
  const ChildRun ours = run_all({{self, "--completion-child", data.string(), (work / "lib").string()}}, env);
  std::printf("  completion child: %.1f CPU s (scan and both passes)\n", ours.cpu);

  // The floor: vipsthumbnail over the same files, as many processes as our threads, each on its
  // share of the list, encoding with our WebP effort.
  const std::size_t procs = threads > 0 ? static_cast<std::size_t>(std::min(threads, 8))
                                        : services::thumbnail_thread_count(std::nullopt, std::thread::hardware_concurrency());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data))
    if (e.path().extension() == ".jpg") names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  fs::create_directories(work / "vips");
  std::vector<std::vector<std::string>> commands(procs);
  for (std::size_t p = 0; p < procs; ++p)
    commands[p] = {"vipsthumbnail", "-s", "400", "-o",
                   (work / "vips" / fmt::format("%s.webp[lossless,effort={}]", services::kThumbnailWebpEffort)).string()};
  for (std::size_t i = 0; i < names.size(); ++i) commands[i % procs].push_back(names[i]);
  const ChildRun floor = run_all(commands);
  const double floor_rate = static_cast<double>(names.size()) / floor.wall;
  std::printf("  floor: %zu vipsthumbnail processes in %.2f s = %.1f images/s, %.1f CPU s, peak resident %.0f MiB each\n",
              procs, floor.wall, floor_rate, floor.cpu, static_cast<double>(floor.peak_kib) / 1024.0);
  double thumbnails = 0, pass_seconds = 0;
  if (std::ifstream in(work / "thumbnail-pass"); in >> thumbnails >> pass_seconds && pass_seconds > 0)
    std::printf("  thumbnail pass: %.1f images/s = %.2fx the floor\n", thumbnails / pass_seconds,
                thumbnails / pass_seconds / floor_rate);
  fs::remove_all(work);
  return 0;
}
