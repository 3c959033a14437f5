// Studio imports over the real route on loopback, in one process and run:
//  - 200 generated 1024x1024 PNGs carrying the studio's two text chunks, each imported through
//    POST /api/create/import from a loopback stand-in for the creation add-on (provenance, then the
//    bytes streamed), one after another: per-import p50/p95 and the total;
//  - the folder road for the same files: `cp` into another watched folder, then the import a scan
//    does for each file (catalogue rows, file hash, thumbnail). The two roads take turns in blocks
//    of ten files, so that both meet the same load on a shared machine;
//  - where a studio import's time goes: every step from the caller's connect to the reply it
//    reads, as the route and its job mark them, so that the steps add up to the whole;
//  - the resident growth while a 200 MiB output (a PNG padded by an unknown chunk) is imported:
//    VmHWM during it over VmRSS before it.
//   bench_studio_import [--files N]    (200 when not given; pictures kept in $TMPDIR/tessara-bench-studio)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>
#include <vips/vips.h>

#include "addons/addon_manager.h"
#include "app/entry.h"
#include "child_run.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/text.h"
#include "db/directory_db.h"
#include "platform/file_io.h"
#include "proc_memory.h"
#include "routes/create/import.h"
#include "routes/directories/directory_server.h"
#include "services/create/import_trace.h"
#include "services/library/importer.h"
#include "services/media/image_decode.h"
#include "services/net/http_client.h"
#include "support/fake_http_server.h"
#include "support/generated_png.h"

namespace {

namespace fs = std::filesystem;
using namespace tessara;
using bench::Clock;
using bench::seconds_since;
using routes::directories::testing::DirectoryServer;
using routes::directories::testing::ExtraRoutes;
using tessara::testing::FakeHttpServer;
using tessara::testing::FakeRequest;
using tessara::testing::FakeResponse;

constexpr const char* kGraph =
    R"({"4":{"class_type":"UNETLoader","inputs":{"unet_name":"flux-dev.safetensors"}},"8":{"class_type":"BrindleSampler","inputs":{"seed":1,"steps":28,"cfg":3.5,"sampler_name":"euler"}}})";

// A smooth random scene with grain on top, so the PNG compresses and decodes like a rendered image.
std::string rendered_png(int index) {
  VipsImage *coarse = nullptr, *big = nullptr, *grain = nullptr, *sum = nullptr, *out = nullptr;
  vips_gaussnoise(&coarse, 33, 33, "sigma", 55.0, "mean", 128.0, "seed", index, nullptr);
  VipsImage* bands[3] = {coarse, coarse, coarse};
  VipsImage* rgb = nullptr;
  vips_bandjoin(bands, &rgb, 3, nullptr);
  vips_resize(rgb, &big, 32.0, nullptr);
  vips_gaussnoise(&grain, big->Xsize, big->Ysize, "sigma", 4.0, "mean", 0.0, "seed", index + 1000, nullptr);
  vips_add(big, grain, &sum, nullptr);
  VipsImage* cropped = nullptr;
  vips_crop(sum, &cropped, 0, 0, 1024, 1024, nullptr);
  vips_cast_uchar(cropped, &out, nullptr);
  out->Type = VIPS_INTERPRETATION_sRGB;
  void* buf = nullptr;
  size_t len = 0;
  if (vips_pngsave_buffer(out, &buf, &len, nullptr) != 0) throw std::runtime_error(vips_error_buffer());
  std::string png(static_cast<const char*>(buf), len);
  g_free(buf);
  for (VipsImage* i : {coarse, rgb, big, grain, sum, cropped, out}) g_object_unref(i);
  const std::size_t after_header = 8 + 25;
  return png.substr(0, after_header) + tessara::testing::text_chunk("prompt", kGraph) +
         tessara::testing::text_chunk("workflow", R"({"nodes":[{"id":4},{"id":8}]})") + png.substr(after_header);
}

std::vector<fs::path> generate(const fs::path& dir, int files) {
  fs::create_directories(dir);
  std::vector<fs::path> paths;
  for (int i = 0; i < files; ++i) paths.push_back(dir / fmt::format("render{:04}.png", i));
  const fs::path stamp = dir / fmt::format("complete-{}", files);
  if (fs::exists(stamp)) return paths;
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency() / 2); ++t)
    workers.emplace_back([&] {
      for (int i = next++; i < files; i = next++) std::ofstream(paths[i], std::ios::binary) << rendered_png(i);
    });
  for (auto& w : workers) w.join();
  std::ofstream(stamp).put('\n');
  return paths;
}

// Streams a file from disk as an answer body, never holding it whole.
FakeResponse file_answer(const fs::path& file) {
  FakeResponse res{200, {}, "OK", "image/png"};
  res.declared_length = fs::file_size(file);
  res.body_writer = [file](const std::function<void(std::string_view)>& send) {
    std::ifstream in(file, std::ios::binary);
    std::string buf(1 << 20, '\0');
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
      send(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  };
  return res;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double ms_between(services::ImportTrace::Clock::time_point a, services::ImportTrace::Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The steps of the studio imports in the order they first came, each with its time per import.
struct Breakdown {
  std::vector<std::pair<std::string, std::vector<double>>> steps;

  void add(const std::string& name, double ms) {
    auto it = std::find_if(steps.begin(), steps.end(), [&](const auto& s) { return s.first == name; });
    if (it == steps.end()) it = steps.insert(steps.end(), {name, {}});
    it->second.push_back(ms);
  }
  // One import: from the caller's connect to the handler's start, each marked step, and from the
  // last mark to the caller having read the reply.
  void add(Clock::time_point sent, Clock::time_point read, const services::ImportTrace::Marks& m) {
    add("request arrival (connect, read, access layer, routing)", ms_between(sent, m.start));
    auto prev = m.start;
    for (const auto& [name, at] : m.steps) {
      add(name, ms_between(prev, at));
      prev = at;
    }
    add("reply written and read", ms_between(prev, read));
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the program sets it up, before any thread starts.
  app::set_allocator_limits();
  int files = 200;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--files") files = std::stoi(argv[i + 1]);
  core::log::set_stdout(false);
  services::ensure_vips_started();
  const char* tmp = std::getenv("TMPDIR");
  const fs::path data = fs::path(tmp ? tmp : "/tmp") / "tessara-bench-studio";
  const std::vector<fs::path> sources = generate(data, files);
  std::uint64_t total_bytes = 0;
  for (const auto& p : sources) total_bytes += fs::file_size(p);

  // The output id is the file's index; a larger padded one stands for the 200 MiB output.
  std::string big_output;
  FakeHttpServer addon([&](const FakeRequest& r) {
    const std::string prefix = "/create/sessions/bench/outputs/";
    std::string rest = r.target.substr(prefix.size());
    if (rest.ends_with("/provenance")) return FakeResponse{200, R"({"seed":7,"execution":{"prompt_id":"p"}})"};
    if (rest == "big") return file_answer(big_output);
    return file_answer(sources.at(static_cast<std::size_t>(std::stoi(rest))));
  });
  DirectoryServer server(ExtraRoutes{"/api/create",
                                     [](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                                       routes::create::register_create_import_route(g, std::move(s));
                                     },
                                     true});
  auto& state = server.state();
  state.addon_manager = std::make_shared<addons::AddonManager>(server.temp() / "addons");
  state.http_client = services::HttpClient::build({services::kHttpConnectTimeout, std::nullopt});
  const std::uint16_t port = addon.port();
  state.addon_manager->sidecar_config().port = [port](const addons::AddonDescriptor&) {
    return std::optional<std::uint16_t>(port);
  };
  state.addon_manager->update_entry("brindle-create", [](addons::AddonRunEntry& e) {
    e.state = addons::AddonRunState::of(addons::AddonRunState::Kind::Running);
  });
  const fs::path created = server.make_folder("Created Images");
  const fs::path copied = server.make_folder("copied");
  const std::int64_t created_id = server.add(created);
  // The folder road runs in a library of its own, so neither side finds the other's thumbnails.
  const db::LibraryHandle other = server.library(server.mount_library());
  const std::int64_t copied_id = server.add(copied, core::Json{{"library_id", other->uuid}});

  std::mutex traces_mu;
  std::vector<services::ImportTrace::Marks> traces;
  services::ImportTrace::watch([&](const services::ImportTrace::Marks& m) {
    std::lock_guard lock(traces_mu);
    traces.push_back(m);
  });
  auto traced = [&] {
    std::lock_guard lock(traces_mu);
    return traces.size();
  };

  auto import_request = [&](const std::string& output_id) {
    return fmt::format(R"({{"session_id":"bench","output_id":"{}","library_id":"primary","directory_id":{}}})",
                       output_id, created_id);
  };
  std::vector<double> each;
  Breakdown breakdown;
  double studio = 0, folder = 0, copy_wall = 0;
  auto studio_road = [&](int i) {
    const std::size_t before = traced();
    const auto t = Clock::now();
    auto reply = server.post("/api/create/import", import_request(std::to_string(i)));
    const auto done = Clock::now();
    each.push_back(std::chrono::duration<double, std::milli>(done - t).count());
    studio += std::chrono::duration<double>(done - t).count();
    if (reply.status != 200) {
      std::fprintf(stderr, "import %d failed: %u %s\n", i, reply.status, reply.body.c_str());
      std::exit(1);
    }
    // The handler's trace is handed over as its frame goes, at the latest moments after the reply.
    for (int wait = 0; traced() == before && wait < 1000; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(traces_mu);
    if (traces.size() > before) breakdown.add(t, done, traces.back());
  };
  // Folder road: cp, then the import a scan makes of each file.
  auto folder_road = [&](int first, int last) {
    std::vector<std::string> cp{"cp"};
    for (int i = first; i < last; ++i) cp.push_back(sources[i].string());
    cp.push_back(copied.string());
    const auto start = Clock::now();
    copy_wall += bench::run_all({cp}).wall;
    for (int i = first; i < last; ++i) {
      auto outcome = services::import_file(state, *other, (copied / sources[i].filename()).string(), copied_id, false);
      if (!outcome.image_id) std::exit(1);
    }
    folder += seconds_since(start);
  };
  // The roads take turns in blocks, each going first in every other block.
  constexpr int kBlock = 10;
  for (int first = 0, block = 0; first < files; first += kBlock, ++block) {
    const int last = std::min(files, first + kBlock);
    if (block % 2 == 1) folder_road(first, last);
    for (int i = first; i < last; ++i) studio_road(i);
    if (block % 2 == 0) folder_road(first, last);
  }

  // A 200 MiB output: the first picture padded by an unknown ancillary chunk.
  {
    big_output = (data / "big-200mib.png").string();
    std::ofstream out(big_output, std::ios::binary);
    tessara::testing::send_padded_png(tessara::testing::read_file(sources[0]), 200ull * 1024 * 1024,
                                      [&out](std::string_view piece) {
                                        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
                                      });
  }
  services::ImportTrace::watch({});
  const std::uint64_t rss_before = bench::status_kib("VmRSS");
  bench::reset_peak_rss();
  auto big = server.post("/api/create/import", import_request("big"));
  const std::uint64_t peak = bench::status_kib("VmHWM");

  std::printf("studio imports: %d files, %.1f MiB; total %.2f s, p50 %.1f ms, p95 %.1f ms\n", files,
              static_cast<double>(total_bytes) / (1 << 20), studio, percentile(each, 0.5), percentile(each, 0.95));
  std::printf("folder road: cp %.2f s + imports %.2f s, total %.2f s (import_file %.1f ms per file)\n", copy_wall,
              folder - copy_wall, folder, (folder - copy_wall) * 1000 / files);
  std::printf("ratio studio/folder %.2fx (roads alternating in blocks of %d)\n", studio / folder, kBlock);
  std::printf("where a studio import's time goes (%zu traced), per import:\n", breakdown.steps.front().second.size());
  std::printf("  %-56s %9s %9s %7s\n", "step", "mean ms", "p50 ms", "share");
  double traced_total = 0;
  for (const auto& [name, v] : breakdown.steps)
    for (double x : v) traced_total += x;
  for (const auto& [name, v] : breakdown.steps) {
    double sum = 0;
    for (double x : v) sum += x;
    std::printf("  %-56s %9.2f %9.2f %6.1f%%\n", name.c_str(), sum / static_cast<double>(v.size()), percentile(v, 0.5),
                100 * sum / traced_total);
  }
  std::printf("  %-56s %9.2f (sum of the steps; the studio total gives %.2f)\n", "whole import",
              traced_total / static_cast<double>(each.size()), studio * 1000 / files);
  std::printf("200 MiB output: %u %s; resident growth %.1f MiB\n", big.status,
              big.status == 200 ? "imported" : big.body.c_str(),
              static_cast<double>(peak > rss_before ? peak - rss_before : 0) / 1024);
  return 0;
}
