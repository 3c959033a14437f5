// The online media roads through the real listener against the same requests made straight to the
// board, in the same process and run, over loopback HTTP from the tests' scripted board fixture:
// a browse of a 100-item page against a bare GET of the same JSON (the added p50), and 60 parallel
// thumbnail GETs through the asset proxy against the same 60 GETs to the board (the added p95, and
// the growth of the peak resident size). The board closes each connection after one answer, and
// both sides open a fresh connection per request. Imports: a 1 GiB file into a watched folder up to
// the moment it takes its final name (the importer's call) against `curl -s -o` into the same
// folder, and 100 JPEGs of 2 to 4 MP imported one by one against one curl run fetching the same files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "app/entry.h"
#include "core/log.h"
#include "core/runtime.h"
#include "db/library.h"
#include "online/online_db.h"
#include "online/sources.h"
#include "proc_memory.h"
#include "routes/online/routes.h"
#include "server/listener.h"
#include "core/app_state.h"
#include "platform/process.h"
#include "services/library/watch_directories.h"
#include "services/tasks/task_queue_control.h"
#include "support/board_server.h"
#include "support/image_fixtures.h"
#include "support/test_env.h"

namespace {

using namespace tessara;
// The 100 also stands as a literal in page_url (limit) and browse_url (per_page), so the three
// have to change together.
constexpr int kItems = 100;
// Must not exceed kItems, because the thumbnail addresses use item ids 1 to kParallel and the page
// only lists ids up to kItems.
constexpr int kParallel = 60;
constexpr std::size_t kThumbnailBytes = 24 * 1024;

// One set of servers and data for all benchmarks. The board, the data folder and the state are
// declared before the runtime, so they are still there when the runtime is destroyed.
struct Fixture {
  testing::BoardServer board;
  testing::TempDir data;
  std::shared_ptr<core::AppState> state = std::make_shared<core::AppState>();
  core::Runtime runtime;
  // Written by the on_listening callback, which may run on another thread, and read when addresses
  // are built.
  std::atomic<std::uint16_t> port{0};
  std::string page_url, browse_url;
  std::vector<std::string> direct, proxied;
  std::filesystem::path folder;
  std::int64_t directory_id = 0;
  std::string big_url;
  std::vector<std::string> jpeg_urls;

  // A watched folder, a sparse 1 GiB file and 100 JPEGs on the board, and cached posts naming them.
  void prepare_imports() {
    state->task_queue = std::make_shared<services::TaskQueue>();  // the new folder's first scan waits there
    folder = data.path() / "watched";
    std::filesystem::create_directories(folder);
    services::WatchDirectoryFields fields;
    fields.path = folder.string();
    directory_id = services::create_directory_database(state->libraries->primary(), *state,
                                                       services::stored_path_text(std::filesystem::canonical(folder)),
                                                       "watched", fields);
    const auto big = data.path() / "big.mp4";
    { std::ofstream(big).close(); }
    // Lengthening an empty file leaves a hole of 2^30 bytes that reads as zeros, so the setup does
    // not have to write a gigabyte.
    if (::truncate(big.c_str(), static_cast<off_t>(1ull << 30)) != 0) throw std::runtime_error("truncate failed");
    testing::BoardReply file;
    // The reply names the file instead of holding its bytes. A body of 1 GiB in this process would
    // swamp the memory figures, which cover the board too.
    file.file = big;
    board.route("/big.mp4", file);
    big_url = board.url("/big.mp4");
    cache("big", big_url);
    const auto pictures = data.path() / "jpegs";
    std::filesystem::create_directories(pictures);
    // Widths run from 1800 to 2200 and heights from 1200 to 1400. For i = 7 the picture is 2000 by
    // 1300, or 2.6 megapixels.
    for (int i = 0; i < 100; ++i) {
      // 2 to 4 megapixels, in a few sizes and colours.
      const std::uint32_t w = 1800 + static_cast<std::uint32_t>(i % 5) * 100, h = 1200 + static_cast<std::uint32_t>(i % 3) * 100;
      const auto path = pictures / fmt::format("{}.jpg", i);
      // Red rises and blue falls with i, so no two of the 100 pictures are given the same colour.
      testing::write_solid(path, w, h, {static_cast<std::uint8_t>(i * 2), 90, static_cast<std::uint8_t>(255 - i), 255});
      testing::BoardReply r;
      r.body = testing::read_file(path);
      r.headers.emplace_back("Content-Type", "image/jpeg");
      board.route(fmt::format("/j/{}.jpg", i), r);
      jpeg_urls.push_back(board.url(fmt::format("/j/{}.jpg", i)));
      cache(fmt::format("j{}", i), jpeg_urls.back());
    }
  }
  // Writes the post's row directly, so an import can name it without a browse first. Post and
  // address go into the JSON unescaped and must hold no quotes; the doubled braces are fmt's way
  // of writing one literal brace.
  void cache(const std::string& post, const std::string& url) {
    auto conn = online::open_online_db(data.path());
    conn.execute("INSERT OR REPLACE INTO remote_item_cache VALUES('src',?1,?2,'2026-01-01T00:00:00+00:00')", post,
                 fmt::format(R"({{"source_id":"src","remote_post_id":"{}","canonical_url":"c","tags":[],"media":[)"
                             R"({{"kind":"original","asset_url":"{}"}}]}})",
                             post, url));
  }
  // Forgets earlier imports and their files, so the next import downloads again.
  void reset_imports() {
    // The rows in remote_item_cache stay, since the next import still looks up the same posts.
    // Callers must wait for a running import to end before they call this, as it empties the
    // folder.
    auto conn = online::open_online_db(data.path());
    conn.execute("DELETE FROM import_provenance");
    for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove(entry.path());
  }
  // Reads the port at the time of the call, so the address is usable only once the listener has
  // reported it.
  std::string import_url(const std::string& post) const {
    return fmt::format("http://127.0.0.1:{}/api/online/sources/src/items/{}/import", port.load(), post);
  }

  // The order matters: the board's routes and the library come first, then the source row that
  // points at the board, then the listener, and last the addresses that need its port.
  Fixture() {
    core::log::set_stdout(false);
    std::string page = "[";
    std::string thumbnail(kThumbnailBytes, '\0');
    // A fixed pattern that repeats every 251 bytes, so each run serves the same body: byte 1 is
    // 131 and byte 2 is 262 % 251 = 11.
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
    // Has to follow the line above, because it registers the watched folder in the primary
    // library.
    prepare_imports();
    auto conn = online::open_online_db(data.path());
    // The id 'src' is the one used in the cached rows and in the browse, asset and import
    // addresses.
    conn.execute("INSERT INTO remote_sources VALUES('src','danbooru','Bench',?1,'unrestricted',1,1,?2,NULL,'t')",
                 board.url(""), online::capabilities_text(online::fallback_capabilities()));

    server::ServerConfig cfg;
    // Port 0 asks the system for a free port; the callback below delivers the number it chose.
    cfg.port = 0;
    cfg.server_ready = std::make_shared<std::atomic<bool>>(false);
    cfg.router.data_dir = data.path();
    cfg.on_listening = [this](std::uint16_t p) { port = p; };
    // A local copy lets the route lambda own a share of the state instead of capturing this.
    auto s = state;
    cfg.router.groups.push_back(server::RouteGroupSpec{
        "/api/online", [s](server::RouteGroup& g) { routes::online::register_online_routes(g, s); }});
    auto ready = cfg.server_ready;
    server::spawn_serve_http(runtime.executor(), std::move(cfg));
    // Waits at most 3000 times 10 ms, about 30 seconds. The base address is built after it because
    // the port is still 0 until the listener is up.
    for (int i = 0; i < 3000 && !ready->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string base = "http://127.0.0.1:" + std::to_string(port.load());
    browse_url = base + "/api/online/sources/src/browse?per_page=100";
    // Entry i of both lists stands for the same picture, once straight from the board and once
    // through the proxy, so the two benchmarks move the same bytes.
    for (int i = 1; i <= kParallel; ++i) {
      direct.push_back(board.url("/t/" + std::to_string(i) + ".jpg"));
      proxied.push_back(base + "/api/online/sources/src/items/" + std::to_string(i) + "/asset/thumbnail");
    }
  }
};

// The whole setup runs on the first call. Benchmarks call this before their timed loop, so it does
// not enter the samples.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// curl treats any return value other than the number of bytes offered as a write error and ends
// the transfer, so the full size is reported although nothing is kept.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// One GET on a fresh handle; its wall time in microseconds.
double timed_get(const std::string& url, long* status) {
  // A new handle has no connection to reuse, so connecting is part of the measured time, while
  // creating and freeing the handle is not.
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The star turns proxies off for every host; otherwise a proxy set in the environment could take
  // the loopback requests.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  const auto start = std::chrono::steady_clock::now();
  // The result is not looked at here: with no answer from the server the response code is 0, which
  // callers reject because it is not 200.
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
  // Starts at 1 so that the first perform happens. Each perform stores the number of unfinished
  // transfers, and poll then sleeps until a socket is active, for a second at most.
  int running = 1;
  while (running) {
    curl_multi_perform(multi, &running);
    if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  std::vector<double> out;
  *all_ok = true;
  // The times come out in the order of urls. Each handle is taken out of the multi handle before
  // it is freed, and the multi handle goes last, as curl requires.
  for (CURL* h : handles) {
    curl_off_t total = 0;
    long status = 0;
    // This value is already in microseconds and includes the connect, so it compares with what
    // timed_get returns.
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

// Takes a copy, so sorting leaves the caller's samples in order. For 100 samples p = 0.5 picks
// element 50; p = 1 would give 100, which the min brings back to 99.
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
  // The fixture already exists here, because the caller had to build it to pass urls, so its
  // memory belongs to the base and not to the growth. The client and the board share this process,
  // so their buffers do count.
  bench::reset_peak_rss();
  const long base = static_cast<long>(bench::status_kib("VmRSS"));
  std::vector<double> samples;
  for (auto _ : state) {
    bool ok = false;
    auto times = parallel_gets(urls, &ok);
    if (!ok) state.SkipWithError("a GET failed");
    // Percentiles are taken over single transfers, not batches: 20 passes of 60 make 1200 samples.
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
  // Done before parallel() takes its memory base, so this browse affects neither the samples nor
  // the starting size.
  timed_get(fixture().browse_url, &status);  // the items must be in the cache
  parallel(state, fixture().proxied);
}

long post_json(const std::string& url, const std::string& body) {
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // curl keeps only the pointer to the body, so the string must outlive the perform; the header
  // list must too, and is freed after it. Setting this option also turns the request into a POST.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return status;
}

void BM_CurlProgramBigFile(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    platform::ProcessOptions o;
    // Writes into the watched folder, so both programs use the same file system, and reset_imports
    // clears the file away.
    o.argv = {"curl", "-s", "-o", (f.folder / "curl.mp4").string(), f.big_url};
    if (platform::run_process(o).status.code != 0) state.SkipWithError("curl failed");
    state.PauseTiming();
    f.reset_imports();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (1ll << 30)));
}

// Timed until the file has its final name, which is when the importer is called.
void BM_ImportBigFile(benchmark::State& state) {
  Fixture& f = fixture();
  bench::reset_peak_rss();
  const long base = static_cast<long>(bench::status_kib("VmRSS"));
  const auto target = f.folder / "big.mp4";
  for (auto _ : state) {
    // Zero means no answer yet. The wait below ends when the file appears or when a status
    // arrives, so a refusal from the server ends it as well.
    std::atomic<long> status{0};
    // The POST needs its own thread because it blocks until the whole import is answered, while
    // this thread watches for the file. It refers to the local status, so it is joined within the
    // same pass.
    std::thread client([&] { status = post_json(f.import_url("big"), fmt::format(R"({{"directory_id":{},"filename":"big.mp4"}})", f.directory_id)); });
    while (!std::filesystem::exists(target) && status.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.PauseTiming();
    // The importer may still be at work when the file appears. Joining first makes the status
    // final and keeps reset_imports from deleting a file in use.
    client.join();
    if (status != 201) state.SkipWithError("import failed");
    f.reset_imports();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (1ll << 30)));
  // The subtraction is done on signed values, so a peak below the base would show as a negative
  // growth instead of wrapping round.
  state.counters["rss_growth_mib"] = static_cast<double>(static_cast<long>(bench::status_kib("VmHWM")) - base) / 1024.0;
}

void BM_CurlProgram100Jpegs(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    platform::ProcessOptions o;
    o.argv = {"curl", "-s"};
    // curl pairs each -o with one address, so every picture needs its own. One process then
    // fetches them one after another, like the import loop it is compared with.
    for (std::size_t i = 0; i < f.jpeg_urls.size(); ++i) {
      o.argv.push_back("-o");
      o.argv.push_back((f.folder / fmt::format("c{}.jpg", i)).string());
      o.argv.push_back(f.jpeg_urls[i]);
    }
    if (platform::run_process(o).status.code != 0) state.SkipWithError("curl failed");
    state.PauseTiming();
    f.reset_imports();
    state.ResumeTiming();
  }
}

// Whole imports, the importer included (hash, thumbnail, rows).
void BM_Import100Jpegs(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // Each import must be answered with 201 before the next begins, so the time is the sum of 100
    // imports in a row.
    for (int i = 0; i < 100; ++i)
      if (post_json(f.import_url(fmt::format("j{}", i)), fmt::format(R"({{"directory_id":{}}})", f.directory_id)) != 201)
        state.SkipWithError("import failed");
    state.PauseTiming();
    f.reset_imports();
    state.ResumeTiming();
  }
}

// The time column is in milliseconds, while the percentile counters of the first four benchmarks
// are in microseconds.
BENCHMARK(BM_BarePageGet)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();
BENCHMARK(BM_Browse)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();
BENCHMARK(BM_ThumbnailsDirect)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_ThumbnailsProxied)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_CurlProgramBigFile)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ImportBigFile)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
// One pass already covers 100 files, so the result is the time for the whole set, not for one
// picture.
BENCHMARK(BM_CurlProgram100Jpegs)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Import100Jpegs)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

// The allocator as the program sets it up (before any thread starts), then the benchmarks.
int main(int argc, char** argv) {
  tessara::app::set_allocator_limits();
  // Takes the flags it knows out of argv; whatever is left is reported by the next line and ends
  // the program with 1, before the fixture is built.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
