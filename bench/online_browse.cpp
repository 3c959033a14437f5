// The online media roads through the real listener against the same requests made straight to the
// board, in the same process and run, over loopback HTTP from the tests' scripted board fixture:
// a browse of a 100-item page against a bare GET of the same JSON (the added p50), and 60 parallel
// thumbnail GETs through the asset proxy against the same 60 GETs to the board (the added p95, and
// the growth of the peak resident size). The board closes each connection after one answer, and
// both sides open a fresh connection per request.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <curl/curl.h>

#include "app/entry.h"
#include "core/log.h"
#include "core/runtime.h"
#include "db/library.h"
#include "online/online_db.h"
#include "online/sources.h"
#include "proc_memory.h"
#include "routes/online/routes.h"
#include "server/listener.h"
#include "server/state.h"
#include "support/board_server.h"
#include "support/test_env.h"

namespace {

using namespace tessara;
constexpr int kItems = 100;
constexpr int kParallel = 60;
constexpr std::size_t kThumbnailBytes = 24 * 1024;

struct Fixture {
  testing::BoardServer board;
  testing::TempDir data;
  std::shared_ptr<server::AppState> state = std::make_shared<server::AppState>();
  core::Runtime runtime;
  std::atomic<std::uint16_t> port{0};
  std::string page_url, browse_url;
  std::vector<std::string> direct, proxied;

  Fixture() {
    core::log::set_stdout(false);
    std::string page = "[";
    std::string thumbnail(kThumbnailBytes, '\0');
    for (std::size_t i = 0; i < thumbnail.size(); ++i) thumbnail[i] = static_cast<char>(i * 131 % 251);
    for (int i = 1; i <= kItems; ++i) {
      if (i > 1) page += ",";
      page += R"({"id":)" + std::to_string(i) + R"(,"rating":"g","tag_string":"sky sea cloud_formation long_hair",)" +
              R"("image_width":1920,"image_height":1080,"file_url":"/f/)" + std::to_string(i) +
              R"(.jpg","preview_file_url":"/t/)" + std::to_string(i) + R"(.jpg"})";
      testing::BoardReply t;
      t.body = thumbnail;
      t.headers.emplace_back("Content-Type", "image/jpeg");
      board.route("/t/" + std::to_string(i) + ".jpg", t);
    }
    page += "]";
    board.route("/posts.json", testing::BoardReply::json(page));
    page_url = board.url("/posts.json?page=1&limit=100&tags=");

    state->libraries = std::make_shared<db::LibraryRegistry>(db::open_library(data.path(), "Local Library"));
    auto conn = online::open_online_db(data.path());
    conn.execute("INSERT INTO remote_sources VALUES('src','danbooru','Bench',?1,'unrestricted',1,1,?2,NULL,'t')",
                 board.url(""), online::capabilities_text(online::fallback_capabilities()));

    server::ServerConfig cfg;
    cfg.port = 0;
    cfg.server_ready = std::make_shared<std::atomic<bool>>(false);
    cfg.router.data_dir = data.path();
    cfg.on_listening = [this](std::uint16_t p) { port = p; };
    auto s = state;
    cfg.router.groups.push_back(server::RouteGroupSpec{
        "/api/online", [s](server::RouteGroup& g) { routes::online::register_online_routes(g, s); }});
    auto ready = cfg.server_ready;
    server::spawn_serve_http(runtime.executor(), std::move(cfg));
    for (int i = 0; i < 3000 && !ready->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string base = "http://127.0.0.1:" + std::to_string(port.load());
    browse_url = base + "/api/online/sources/src/browse?per_page=100";
    for (int i = 1; i <= kParallel; ++i) {
      direct.push_back(board.url("/t/" + std::to_string(i) + ".jpg"));
      proxied.push_back(base + "/api/online/sources/src/items/" + std::to_string(i) + "/asset/thumbnail");
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// One GET on a fresh handle; its wall time in microseconds.
double timed_get(const std::string& url, long* status) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  const auto start = std::chrono::steady_clock::now();
  curl_easy_perform(h);
  const auto end = std::chrono::steady_clock::now();
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, status);
  curl_easy_cleanup(h);
  return std::chrono::duration<double, std::micro>(end - start).count();
}

// All URLs at once through one multi handle; each transfer's total time in microseconds.
std::vector<double> parallel_gets(const std::vector<std::string>& urls, bool* all_ok) {
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> handles;
  for (const auto& url : urls) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    curl_multi_add_handle(multi, h);
    handles.push_back(h);
  }
  int running = 1;
  while (running) {
    curl_multi_perform(multi, &running);
    if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  std::vector<double> out;
  *all_ok = true;
  for (CURL* h : handles) {
    curl_off_t total = 0;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &total);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) *all_ok = false;
    out.push_back(static_cast<double>(total));
    curl_multi_remove_handle(multi, h);
    curl_easy_cleanup(h);
  }
  curl_multi_cleanup(multi);
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void single_gets(benchmark::State& state, const std::string& url) {
  std::vector<double> samples;
  for (auto _ : state) {
    long status = 0;
    samples.push_back(timed_get(url, &status));
    if (status != 200) state.SkipWithError("GET failed");
  }
  state.counters["p50_us"] = percentile(samples, 0.5);
  state.counters["p95_us"] = percentile(samples, 0.95);
}

void BM_BarePageGet(benchmark::State& state) { single_gets(state, fixture().page_url); }
void BM_Browse(benchmark::State& state) { single_gets(state, fixture().browse_url); }

void parallel(benchmark::State& state, const std::vector<std::string>& urls) {
  bench::reset_peak_rss();
  const long base = static_cast<long>(bench::status_kib("VmRSS"));
  std::vector<double> samples;
  for (auto _ : state) {
    bool ok = false;
    auto times = parallel_gets(urls, &ok);
    if (!ok) state.SkipWithError("a GET failed");
    samples.insert(samples.end(), times.begin(), times.end());
  }
  state.counters["p50_us"] = percentile(samples, 0.5);
  state.counters["p95_us"] = percentile(samples, 0.95);
  state.counters["rss_growth_mib"] =
      static_cast<double>(static_cast<long>(bench::status_kib("VmHWM")) - base) / 1024.0;
}

void BM_ThumbnailsDirect(benchmark::State& state) { parallel(state, fixture().direct); }
void BM_ThumbnailsProxied(benchmark::State& state) {
  long status = 0;
  timed_get(fixture().browse_url, &status);  // the items must be in the cache
  parallel(state, fixture().proxied);
}

BENCHMARK(BM_BarePageGet)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();
BENCHMARK(BM_Browse)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();
BENCHMARK(BM_ThumbnailsDirect)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_ThumbnailsProxied)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

// The allocator as the program sets it up (before any thread starts), then the benchmarks.
int main(int argc, char** argv) {
  tessara::app::limit_malloc_arenas();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
