// The restoration installer's package fetch on a generated 1 GiB package: streamed from a loopback
// HTTPS server through the one 1 MiB buffer, held to its size, hashed and written and flushed,
// beside the floor of `curl --cacert` to a file plus `sha256sum` and `sync` of it in the same run. The
// installer runs with a second package that answers 404, so it ends right after the first one is
// verified. Peak RSS growth of this process during the fetch is reported as a counter.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "addons/lada_install/lada_installer.h"
#include "core/log.h"
#include "core/runtime.h"
#include "platform/process.h"
#include "services/metadata/generation_sidecar.h"
#include "support/https_server.h"
#include "support/test_env.h"
#include "proc_memory.h"

namespace {

namespace fs = std::filesystem;
namespace ta = tessara::addons;
using tessara::bench::reset_peak_rss;
using tessara::bench::status_kib;

constexpr std::uint64_t kPackageBytes = 1ull << 30;

void generate_package(const fs::path& out) {
  std::ofstream file(out, std::ios::binary);
  std::string block(1 << 20, '\0');
  std::uint64_t s = 7;
  for (std::uint64_t written = 0; written < kPackageBytes; written += block.size()) {
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      s += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = (s ^ (s >> 30)) * 0xBF58476D1CE4E5B9ull;
      z ^= z >> 31;
      std::memcpy(block.data() + i, &z, 8);
    }
    file.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

struct Fixture {
  tessara::testing::TempDir dir;
  fs::path package = dir / "package.tar.zst";
  tessara::testing::HttpsServer server{[this](const std::string& path) {
    tessara::testing::HttpsReply r;
    if (path == "/package.tar.zst") r.file = package;
    else r.status = 404;
    return r;
  }};
  std::string sha256;
  Fixture() {
    tessara::core::log::set_stdout(false);
    generate_package(package);
    sha256 = tessara::services::metadata::file_sha256_hex(package);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_LadaFetchVerify(benchmark::State& state) {
  Fixture& fx = fixture();
  tessara::core::Runtime runtime(2);
  std::atomic<bool> cancel{false};
  std::uint64_t growth_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path work = fx.dir / "ours";
    fs::remove_all(work);
    ta::LadaInstallContext c;
    c.addons_dir = work;
    c.packages = {ta::kLadaCommonPackage, "missing"};
    c.manifest.packages[ta::kLadaCommonPackage] = {fx.server.url("/package.tar.zst"), fx.sha256, kPackageBytes, 1};
    c.manifest.packages["missing"] = {fx.server.url("/missing"), std::string(64, '0'), 1, 1};
    c.staging = work / ".lada-staging-1";
    c.download_dir = c.staging / ".downloads";
    c.client.ca_file = fx.server.ca_file();
    c.cancel = &cancel;
    c.total_bytes = kPackageBytes + 1;
    fs::create_directories(c.download_dir);
    reset_peak_rss();
    const std::uint64_t before = status_kib("VmRSS");
    state.ResumeTiming();
    auto future = boost::asio::co_spawn(runtime.executor(), ta::install_lada(std::move(c)), boost::asio::use_future);
    auto result = future.get();
    state.PauseTiming();
    growth_kib = std::max(growth_kib, status_kib("VmHWM") - before);
    const auto* failure = std::get_if<std::string>(&result);
    if (!failure || *failure != "Failed to download missing: HTTP status 404 Not Found") {
      state.SkipWithError(failure ? failure->c_str() : "the fetch did not stop at the second package");
      break;
    }
    if (fs::file_size(work / ".lada-staging-1/.downloads/linux_x86_64_common.tar.zst") != kPackageBytes) {
      state.SkipWithError("the archive was not written whole");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["package_MiB"] = static_cast<double>(kPackageBytes) / (1024.0 * 1024.0);
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
}

void BM_CurlPlusSha256sum(benchmark::State& state) {
  Fixture& fx = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = fx.dir / "curl.tar.zst";
    fs::remove(out);
    state.ResumeTiming();
    tessara::platform::ProcessOptions curl;
    curl.argv = {"curl", "-sS", "--fail", "--cacert", fx.server.ca_file().string(), "-o", out.string(),
                 fx.server.url("/package.tar.zst")};
    tessara::platform::ProcessOptions sum;
    sum.argv = {"sha256sum", out.string()};
    // The fetch ends with its archive on disk; so does the floor.
    tessara::platform::ProcessOptions sync;
    sync.argv = {"sync", out.string()};
    if (!tessara::platform::run_process(curl).success() || !tessara::platform::run_process(sum).success() ||
        !tessara::platform::run_process(sync).success()) {
      state.SkipWithError("curl, sha256sum or sync failed");
      break;
    }
  }
}

BENCHMARK(BM_LadaFetchVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlPlusSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
