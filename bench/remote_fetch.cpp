// The two roads of remote reads against their floors, in the same process and run, over loopback
// HTTP from the scripted board fixture: `fetch_remote_json` of a 4 MiB document against a bare
// libcurl GET plus a parse of the same bytes, and `fetch_remote_asset` draining 1 GiB against
// the curl program writing the same URL to /dev/null. Counters: throughput, and the growth of the
// peak resident memory during the benchmark (the peak is reset before it starts).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "app/entry.h"
#include "online/online_db.h"
#include "online/remote_fetch.h"
#include "platform/process.h"
#include "support/board_server.h"
#include "core/run_coroutine.h"
#include "support/test_env.h"
#include "proc_memory.h"

namespace {

using namespace tessara;
namespace asio = boost::asio;

constexpr std::size_t kDocumentBytes = 4 * 1024 * 1024;
constexpr std::uint64_t kAssetBytes = 1ull << 30;

// Holds the server, the data folder and the source description that the benchmarks share. It is
// built once per process.
struct Fixture {
  testing::BoardServer board;
  testing::TempDir data;
  online::RemoteSource source;
  std::string json_url, asset_url;

  Fixture() {
    // About 4 MiB of post-like objects.
    std::string doc = "[";
    // One object with its comma takes about 143 bytes, so stopping 200 bytes early keeps the
    // document just under 4 MiB. It ends less than 200 bytes short, which lets the throughput
    // figures count a full `kDocumentBytes`.
    for (int i = 0; doc.size() < kDocumentBytes - 200; ++i) {
      if (i) doc += ",";
      doc += R"({"id":)" + std::to_string(i) +
             R"(,"tag_string":"sky sea cloud_formation long_hair","file_url":"/data/)" + std::to_string(i) +
             R"(.png","image_width":1920,"image_height":1080,"rating":"g"})";
    }
    doc += "]";
    board.route("/posts.json", testing::BoardReply::json(doc));
    // A sparse file: its bytes come from the page cache's zero page, not the disk.
    const auto file = data.path() / "asset.bin";
    { std::ofstream(file).close(); }
    // `truncate` doesn't create files, hence the empty one made above; here it grows to 1 GiB
    // without writing data.
    if (::truncate(file.c_str(), static_cast<off_t>(kAssetBytes)) != 0) throw std::runtime_error("truncate failed");
    testing::BoardReply asset;
    asset.file = file;
    board.route("/asset.bin", asset);
    json_url = board.url("/posts.json");
    asset_url = board.url("/asset.bin");
    source.source_id = "src";
    source.provider_family = "danbooru";
    source.normalized_base_url = board.url("");
    // The board listens on loopback, so the source has to permit local addresses.
    source.allow_local_network = true;
    auto conn = online::open_online_db(data.path());
    // The row repeats the id, family and base URL of `source`, and the two must stay in step. The
    // values are positional, with no column list, so a change to the table's columns needs a
    // change here.
    conn.execute("INSERT INTO remote_sources VALUES('src','danbooru','Bench',?1,'unrestricted',1,1,'{}',NULL,'t')",
                 source.normalized_base_url);
  }
};

// The benchmarks call this before `reset_peak`, so the memory spent building the fixture belongs
// to the base and not to the growth.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Resets the peak resident size to the current one.
long reset_peak() {
  // Returns the resident size in KiB after the reset, the base that `report_memory` later
  // subtracts.
  bench::reset_peak_rss();
  return static_cast<long>(bench::status_kib("VmRSS"));
}

// Both figures are KiB and the subtraction is signed. A base of 50,000 and a peak of 60,240 give
// 10,240 KiB, reported as 10 MiB.
void report_memory(benchmark::State& state, long base_kib) {
  state.counters["rss_growth_mib"] = static_cast<double>(static_cast<long>(bench::status_kib("VmHWM")) - base_kib) / 1024.0;
}

using testing::run_coroutine;

// libcurl's write callback: it must return the number of bytes it took, since any other count
// makes libcurl abort the transfer.
std::size_t append(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

void BM_BareCurlJson(benchmark::State& state) {
  Fixture& f = fixture();
  const long base = reset_peak();
  for (auto _ : state) {
    std::string body;
    // A new handle for each pass means a new connection each time, so no pass gains from an
    // earlier one's.
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, f.json_url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("bare GET failed");
    curl_easy_cleanup(h);
    auto doc = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(doc.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDocumentBytes));
  report_memory(state, base);
}

void BM_FetchRemoteJson(benchmark::State& state) {
  Fixture& f = fixture();
  const long base = reset_peak();
  for (auto _ : state) {
    // `parse_uri` yields a view into `json_url`; wrapping it in `url` makes an owning copy.
    auto url = boost::urls::url(*boost::urls::parse_uri(f.json_url));
    online::RemoteJson doc = run_coroutine(online::fetch_remote_json(url, f.source, f.data.path()));
    benchmark::DoNotOptimize(doc.value.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDocumentBytes));
  report_memory(state, base);
}

// The transfer happens in a child process, whose memory this process's peak doesn't show, so no
// growth is reported.
void BM_CurlProgramAsset(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    platform::ProcessOptions o;
    o.argv = {"curl", "-s", "-o", "/dev/null", f.asset_url};
    const auto result = platform::run_process(o);
    if (result.status.code != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAssetBytes));
}

void BM_FetchRemoteAsset(benchmark::State& state) {
  Fixture& f = fixture();
  const long base = reset_peak();
  for (auto _ : state) {
    // The fixture comes in as a parameter, which is copied into the coroutine frame, so the body
    // doesn't depend on captures in the lambda object.
    auto drain = [](Fixture* fx) -> asio::awaitable<std::uint64_t> {
      online::RemoteStreamResponse r =
          co_await online::fetch_remote_asset(fx->data.path(), fx->source, fx->asset_url, std::nullopt);
      // Pieces are counted and dropped, so the benchmark itself never holds the body. An empty
      // result from `next()` ends the loop, and the total must equal exactly 1 GiB.
      std::uint64_t total = 0;
      while (auto piece = co_await r.body->next()) total += piece->size();
      co_return total;
    };
    if (run_coroutine(drain(&f)) != kAssetBytes) state.SkipWithError("short asset");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAssetBytes));
  report_memory(state, base);
}

BENCHMARK(BM_BareCurlJson)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_FetchRemoteJson)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_CurlProgramAsset)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FetchRemoteAsset)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

namespace {
// Fetches the same document as `BM_FetchRemoteJson`, but calls the steps directly: validate the
// URL, build a client, send, parse. Comparing the two shows what `fetch_remote_json` costs beyond
// them.
void BM_SendAsyncJson(benchmark::State& state) {
  Fixture& f = fixture();
  const long base = reset_peak();
  for (auto _ : state) {
    auto task = [](Fixture* fx) -> asio::awaitable<std::size_t> {
      auto parsed = boost::urls::parse_uri(fx->json_url);
      const online::AcceptedTarget target = online::validate_source_url_blocking(*parsed, true);
      // The client is built inside the timed loop, so its setup counts in every pass.
      auto client = online::build_remote_client();
      online::RemoteRequest req;
      req.url = fx->json_url;
      auto r = co_await client->send_async(req, target, online::TransferKind::Document);
      auto doc = nlohmann::json::parse(r.body);
      co_return doc.size();
    };
    benchmark::DoNotOptimize(run_coroutine(task(&f)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDocumentBytes));
  report_memory(state, base);
}
BENCHMARK(BM_SendAsyncJson)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
}  // namespace

// The allocator as the program sets it up (before any thread starts), then the benchmarks.
int main(int argc, char** argv) {
  tessara::app::set_allocator_limits();
  // `Initialize` removes the flags it knows from `argv`; whatever is left over is reported as
  // unrecognized and ends the program with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
