// Import with thumbnails over a generated folder of photo-like PNG and JPEG files (a few megapixels
// each), side by side with `vipsthumbnail -s 400 -o <out>/%s.webp[lossless]` over the same files in
// the same run. Each side runs in its own child process, so its wall time, CPU time and peak
// resident memory are its own. PNG and JPEG are measured separately.
//
//   bench_import [--files N] [--threads T] [--data DIR] [--profile K]
//
// --files     images to generate (half PNG, half JPEG; default 2000); reused while DIR holds them
// --threads   concurrent imports, and as many vipsthumbnail processes (default 1)
// --data      where the generated images live (default $TMPDIR/tessara-bench-import)
// --profile   also time the stages of one thumbnail over K files of each kind, in this process
// --effort    libwebp effort for our side (default: the built-in kThumbnailWebpEffort)
// --kind      png or jpg only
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
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include "core/events.h"
#include "core/log.h"
#include "db/library.h"
#include "core/app_state.h"
#include "services/media/file_identity.h"
#include "services/media/image_decode.h"
#include "services/library/importer.h"
#include "services/media/thumbnails.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tessara;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Options {
  int files = 2000;
  int threads = 1;
  int profile = 0;
  int effort = -1;  // libwebp effort of our encoder; -1 keeps the built-in one
  std::vector<std::string> kinds{".png", ".jpg"};
  fs::path data;
};

// ---- generated pictures --------------------------------------------------------------------------

struct Shape {
  int w, h;
};
constexpr Shape kShapes[] = {{2048, 1536}, {1536, 2048}, {2400, 1600}};

// A smooth random scene (coarse noise enlarged) with fine sensor-like noise on top: it compresses
// and decodes like a photograph rather than like flat colour or white noise.
VipsImage* photo_like(int index) {
  const Shape s = kShapes[index % 3];
  VipsImage *coarse[3], *scene = nullptr, *grain = nullptr, *big = nullptr, *cropped = nullptr, *sum = nullptr,
                        *out = nullptr;
  for (int b = 0; b < 3; ++b)
    vips_gaussnoise(&coarse[b], s.w / 32 + 1, s.h / 32 + 1, "sigma", 55.0, "mean", 128.0, "seed", index * 7 + b, nullptr);
  // One grain plane for all three bands, like luminance noise (and a third of the cost).
  vips_gaussnoise(&grain, s.w, s.h, "sigma", 4.0, "mean", 0.0, "seed", index * 7 + 3, nullptr);
  vips_bandjoin(coarse, &scene, 3, nullptr);
  vips_resize(scene, &big, 32.0, nullptr);
  vips_crop(big, &cropped, 0, 0, s.w, s.h, nullptr);
  vips_add(cropped, grain, &sum, nullptr);
  vips_cast_uchar(sum, &out, nullptr);
  out->Type = VIPS_INTERPRETATION_sRGB;
  for (int b = 0; b < 3; ++b) g_object_unref(coarse[b]);
  for (VipsImage* i : {scene, grain, big, cropped, sum}) g_object_unref(i);
  return out;
}

std::vector<fs::path> list_kind(const fs::path& dir, const std::string& ext) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ext) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

void generate(const Options& o) {
  fs::create_directories(o.data);
  const fs::path stamp = o.data / fmt::format("complete-{}", o.files);
  if (fs::exists(stamp)) return;
  std::fprintf(stderr, "generating %d pictures in %s ...\n", o.files, o.data.c_str());
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned t = 0; t < n; ++t) {
    workers.emplace_back([&] {
      for (int i = next++; i < o.files; i = next++) {
        VipsImage* img = photo_like(i);
        const bool png = i % 2 == 0;
        const fs::path p = o.data / fmt::format("img{:05}.{}", i, png ? "png" : "jpg");
        int rc = png ? vips_pngsave(img, p.c_str(), nullptr) : vips_jpegsave(img, p.c_str(), "Q", 85, nullptr);
        g_object_unref(img);
        if (rc != 0) {
          std::fprintf(stderr, "cannot write %s: %s\n", p.c_str(), vips_error_buffer());
          std::exit(1);
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  std::ofstream(stamp).put('\n');
}

// ---- measured children ---------------------------------------------------------------------------

struct Measured {
  double wall = 0;
  double cpu = 0;
  long peak_kib = 0;  // the largest child's peak resident size
  long peak_sum_kib = 0;
};

// Starts every command at once and waits for all of them.
Measured run_all(const std::vector<std::vector<std::string>>& commands) {
  const auto start = Clock::now();
  std::vector<pid_t> pids;
  for (const auto& argv : commands) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
      std::fprintf(stderr, "cannot start %s\n", args[0]);
      std::exit(1);
    }
    pids.push_back(pid);
  }
  Measured m;
  for (pid_t pid : pids) {
    int status = 0;
    struct rusage ru {};
    if (wait4(pid, &status, 0, &ru) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "a measured process failed\n");
      std::exit(1);
    }
    m.cpu += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    m.peak_kib = std::max(m.peak_kib, ru.ru_maxrss);
    m.peak_sum_kib += ru.ru_maxrss;
  }
  m.wall = seconds_since(start);
  return m;
}

// In the child: imports every file of one kind into a fresh library with `threads` workers.
int import_child(const fs::path& data, const std::string& ext, int threads, const fs::path& library_root) {
  core::log::set_stdout(false);
  fs::create_directories(library_root);
  db::LibraryContext library = db::open_library(library_root, "Bench");
  std::int64_t dir_id = 0;
  {
    auto conn = library.pool.get();
    conn->execute("INSERT INTO watch_directories (path) VALUES (?1)", data.string());
    dir_id = conn->last_insert_rowid();
  }
  core::AppState state;
  state.events = std::make_shared<core::EventBus>();
  const auto files = list_kind(data, ext);
  std::atomic<std::size_t> next{0};
  std::atomic<int> imported{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < files.size(); i = next++) {
        auto o = services::import_file(state, library, files[i].string(), dir_id, false);
        if (o.status == services::ImportStatus::Imported) ++imported;
      }
    });
  }
  for (auto& w : workers) w.join();
  const auto thumbs = std::distance(fs::directory_iterator(library_root / "thumbnails"), fs::directory_iterator());
  if (imported != static_cast<int>(files.size()) || thumbs != static_cast<long>(files.size())) {
    std::fprintf(stderr, "imported %d of %zu, %ld thumbnails\n", imported.load(), files.size(), static_cast<long>(thumbs));
    return 1;
  }
  return 0;
}

std::vector<std::vector<std::string>> vipsthumbnail_commands(const std::vector<fs::path>& files, int processes,
                                                             const fs::path& out) {
  std::vector<std::vector<std::string>> commands(static_cast<std::size_t>(processes));
  for (auto& c : commands) c = {"vipsthumbnail", "-s", "400", "-o", (out / "%s.webp[lossless]").string()};
  for (std::size_t i = 0; i < files.size(); ++i) commands[i % commands.size()].push_back(files[i].string());
  return commands;
}

// ---- stages of one thumbnail -----------------------------------------------------------------------

void profile(const Options& o, const std::string& ext) {
  auto files = list_kind(o.data, ext);
  files.resize(std::min<std::size_t>(files.size(), static_cast<std::size_t>(o.profile)));
  double hash = 0, dims = 0, decode = 0, convert = 0, encode = 0, shrink_decode = 0, full_decode = 0;
  double rows_only = 0, vips_load = 0, vips_thumb = 0, vips_encode = 0;
  std::size_t bytes = 0;
  for (const auto& f : files) {
    auto t = Clock::now();
    (void)services::compute_file_hash(f);
    (void)services::compute_perceptual_hash(f);
    hash += seconds_since(t);
    t = Clock::now();
    (void)services::read_media_dimensions(f);
    dims += seconds_since(t);
    t = Clock::now();
    auto small = services::decode_fitted_picture(f, 400);
    decode += seconds_since(t);
    t = Clock::now();
    auto rgb = small.has_alpha() ? services::flatten_onto_white(small) : services::to_rgb8(small);
    convert += seconds_since(t);
    t = Clock::now();
    bytes += services::encode_thumbnail_webp(rgb, 400).size();
    encode += seconds_since(t);
    t = Clock::now();
    {
      auto again = services::ImageRows::open(f);
      auto reader = again.reader();
      for (std::uint32_t y = 0; y < again.height(); ++y) (void)reader(y);
    }
    rows_only += seconds_since(t);
    t = Clock::now();
    {
      VipsImage* img = nullptr;
      (ext == ".png" ? vips_pngload(f.c_str(), &img, "access", VIPS_ACCESS_SEQUENTIAL, nullptr)
                     : vips_jpegload(f.c_str(), &img, "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
      std::size_t n = 0;
      g_free(vips_image_write_to_memory(img, &n));
      g_object_unref(img);
    }
    vips_load += seconds_since(t);
    t = Clock::now();
    {
      VipsImage* th = nullptr;
      vips_thumbnail(f.c_str(), &th, 400, nullptr);
      VipsImage* mem = vips_image_copy_memory(th);
      vips_thumb += seconds_since(t);
      t = Clock::now();
      void* buf = nullptr;
      std::size_t len = 0;
      vips_webpsave_buffer(mem, &buf, &len, "lossless", TRUE, nullptr);
      vips_encode += seconds_since(t);
      g_free(buf);
      g_object_unref(mem);
      g_object_unref(th);
    }
    if (ext == ".jpg") {
      // The decoder's cost at the reference's shrink by 8 against a full decode.
      for (int shrink : {8, 1}) {
        t = Clock::now();
        VipsImage* img = nullptr;
        vips_jpegload(f.c_str(), &img, "shrink", shrink, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
        std::size_t n = 0;
        g_free(vips_image_write_to_memory(img, &n));
        g_object_unref(img);
        (shrink == 8 ? shrink_decode : full_decode) += seconds_since(t);
      }
    }
  }
  const double n = static_cast<double>(files.size());
  std::printf("stages per %s file (ms, mean of %zu): hash %.1f, header %.1f, decode+resample %.1f, convert %.1f, "
              "webp encode %.1f (%.0f KiB)",
              ext.c_str() + 1, files.size(), hash / n * 1e3, dims / n * 1e3, decode / n * 1e3, convert / n * 1e3,
              encode / n * 1e3, static_cast<double>(bytes) / n / 1024);
  std::printf("; rows only %.1f, vips load %.1f, vips_thumbnail %.1f, its webp encode %.1f", rows_only / n * 1e3,
              vips_load / n * 1e3, vips_thumb / n * 1e3, vips_encode / n * 1e3);
  if (ext == ".jpg")
    std::printf("; libjpeg full decode %.1f vs shrink-on-load 1/8 %.1f", full_decode / n * 1e3, shrink_decode / n * 1e3);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const char* tmp = std::getenv("TMPDIR");
  o.data = fs::path(tmp ? tmp : "/tmp") / "tessara-bench-import";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--files") o.files = std::stoi(value());
    else if (a == "--threads") o.threads = std::stoi(value());
    else if (a == "--data") o.data = value();
    else if (a == "--profile") o.profile = std::stoi(value());
    else if (a == "--effort") o.effort = std::stoi(value());
    else if (a == "--kind") o.kinds = {fmt::format(".{}", value())};
    else if (a == "--generate-child") {
      services::ensure_vips_started();
      o.data = argv[i + 1];
      o.files = std::stoi(argv[i + 2]);
      generate(o);
      return 0;
    } else if (a == "--import-child") {
      // --import-child DATA EXT THREADS LIBRARY EFFORT
      fs::path data = argv[i + 1];
      std::string ext = argv[i + 2];
      int threads = std::stoi(argv[i + 3]);
      services::testing::set_webp_effort(std::stoi(argv[i + 5]));
      return import_child(data, ext, threads, argv[i + 4]);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  o.data = fs::absolute(o.data);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // Generated in a child of its own: a spawned child starts out with its parent's peak resident
  // size, so the parent stays small for the measured children.
  run_all({{self.string(), "--generate-child", o.data.string(), std::to_string(o.files)}});
  const fs::path work = o.data.parent_path() / fmt::format("tessara-bench-import-out-{}", ::getpid());

  services::testing::set_webp_effort(o.effort);
  std::printf("%d files, %d thread(s)/process(es), our libwebp effort %d (vipsthumbnail: its default, 4)\n", o.files,
              o.threads, o.effort < 0 ? services::kThumbnailWebpEffort : o.effort);
  std::printf("%-5s %-14s %10s %10s %12s %14s\n", "kind", "side", "files/s", "cpu s", "peak MiB", "ratio to ref");
  for (const std::string& ext : o.kinds) {
    const auto files = list_kind(o.data, ext);
    fs::remove_all(work);
    fs::create_directories(work / "ref");
    const Measured ref = run_all(vipsthumbnail_commands(files, o.threads, work / "ref"));
    const Measured ours = run_all(
        {{self.string(), "--import-child", o.data.string(), ext, std::to_string(o.threads), (work / "lib").string(),
          std::to_string(o.effort)}});
    const double n = static_cast<double>(files.size());
    auto line = [&](const char* side, const Measured& m) {
      std::printf("%-5s %-14s %10.1f %10.1f %12.1f %13.0f%%\n", ext.c_str() + 1, side, n / m.wall, m.cpu,
                  static_cast<double>(o.threads > 1 && &m == &ref ? m.peak_sum_kib : m.peak_kib) / 1024.0,
                  100.0 * ref.wall / m.wall);
    };
    line("vipsthumbnail", ref);
    line("import", ours);
    std::fflush(stdout);
  }
  fs::remove_all(work);
  if (o.profile > 0) services::ensure_vips_started();
  if (o.profile > 0)
    for (const std::string& ext : o.kinds) profile(o, ext);
  return 0;
}
