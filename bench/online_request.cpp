// One small JSON GET over loopback HTTPS through the whole road of a remote request (source row,
// credential file, address policy, pinned client; the source row and the credential choice share
// one connection, as one operation does) against a bare libcurl GET of the same URL, in
// the same process and run. Both make a fresh transfer per request against the same fixture,
// which closes each connection after one answer, so both pay a TLS handshake every time.
#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/url/parse.hpp>
#include <curl/curl.h>

#include "online/credentials.h"
#include "online/online_db.h"
#include "online/remote_client.h"
#include "online/security.h"
#include "online/sources.h"
#include "support/board_server.h"
#include "support/test_env.h"

namespace {

using namespace tessara;
using Clock = std::chrono::steady_clock;

struct Fixture {
  testing::BoardServer board{[] {
    testing::BoardServer::Options o;
    o.tls = true;
    return o;
  }()};
  testing::TempDir data;
  std::string url;

  Fixture() {
    board.route("/posts.json", testing::BoardReply::json(R"([{"id":1,"tag_string":"sky sea","file_url":"/f/1.png"}])"));
    url = board.url("/posts.json");
    auto conn = online::open_online_db(data.path());
    conn.execute("INSERT INTO remote_sources VALUES(?1,'danbooru','Bench',?2,'unrestricted',1,1,?3,NULL,'t')", "src",
                 board.url(""), online::capabilities_text(online::fallback_capabilities()));
    conn.execute("INSERT INTO remote_connections VALUES('c1','src',NULL,'bench.json','unverified',NULL)");
    online::store_remote_credential(data.path(), "bench.json", {"api_key_header", "bench-key"});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void report(benchmark::State& state, std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) state.counters["p50_us"] = samples[samples.size() / 2];
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void BM_BareCurlGet(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, f.url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, f.board.ca_file().c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("bare GET failed");
    curl_easy_cleanup(h);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, samples);
}

void BM_WholeRoadGet(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    online::RemoteSource source;
    std::optional<online::StoredCredential> credential;
    {
      auto conn = online::open_online_db(f.data.path());
      source = online::load_remote_source(conn, "src");
      credential = online::load_source_credential(conn, f.data.path(), source.source_id);
    }
    auto parsed = boost::urls::parse_uri(f.url);
    const online::AcceptedTarget target =
        online::validate_source_url_blocking(*parsed, source.allow_local_network);
    online::RemoteClientSettings settings;
    settings.ca_file = f.board.ca_file();
    auto client = online::build_remote_client(settings);
    online::RemoteRequest req;
    req.url = f.url;
    online::remote_auth_headers(req, credential);
    const auto res = client->send(req, target, online::TransferKind::Document);
    if (res.status != 200) state.SkipWithError("road GET failed");
    benchmark::DoNotOptimize(res.body.data());
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, samples);
}

// The road's two halves, to tell where its time goes: the send alone (target and client made
// once) and the database and credential reads alone.
void BM_SendOnly(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<double> samples;
  auto parsed = boost::urls::parse_uri(f.url);
  const online::AcceptedTarget target = online::validate_source_url_blocking(*parsed, true);
  online::RemoteClientSettings settings;
  settings.ca_file = f.board.ca_file();
  auto client = online::build_remote_client(settings);
  for (auto _ : state) {
    const auto start = Clock::now();
    online::RemoteRequest req;
    req.url = f.url;
    const auto res = client->send(req, target, online::TransferKind::Document);
    benchmark::DoNotOptimize(res.body.data());
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, samples);
}

void BM_DbAndCredential(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    {
      auto conn = online::open_online_db(f.data.path());
      const online::RemoteSource source = online::load_remote_source(conn, "src");
      const auto credential = online::load_source_credential(conn, f.data.path(), source.source_id);
      benchmark::DoNotOptimize(credential->secret.data());
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, samples);
}
BENCHMARK(BM_BareCurlGet)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_WholeRoadGet)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_SendOnly)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_DbAndCredential)->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
