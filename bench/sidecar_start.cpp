// Start-to-healthy of a real sidecar (the fixture FastAPI app under uvicorn, in a venv over Debian's
// Python) through start_addon_sidecar with the production waits, beside the floor: the same uvicorn
// command launched directly and polled every 10 ms. Stopping is not timed.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../tests/support/sidecar_fixture.h"
#include "addons/addon_lifecycle.h"
#include "addons/addon_paths.h"
#include "core/log.h"
#include "core/runtime.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ta = tessara::addons;
using namespace std::chrono_literals;

struct Fixture {
  fs::path data;
  std::uint16_t port = 0;
  Fixture() {
    tessara::core::log::set_stdout(false);
    char tmpl[] = "/tmp/bench-sidecar-XXXXXX";
    data = ::mkdtemp(tmpl);
    tessara::testing::make_fixture_venv(ta::addon_venv_dir(data, "cast"));
    port = tessara::testing::free_loopback_port();
    std::ofstream(ta::addon_dir(data, "cast") / "app.py") << tessara::testing::kFixtureSidecarApp;
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(data, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

template <class T>
T run(tessara::core::Runtime& rt, asio::awaitable<T> a) {
  auto f = asio::co_spawn(rt.executor(), std::move(a), asio::use_future);
  return f.get();
}

void BM_StartAddonSidecarToHealthy(benchmark::State& state) {
  Fixture& fx = fixture();
  tessara::core::Runtime rt(2);
  ta::AddonManager manager(fx.data);
  auto& c = manager.sidecar_config();
  const std::uint16_t port = fx.port;
  c.port = [port](const ta::AddonDescriptor&) -> std::optional<std::uint16_t> { return port; };
  c.sources = &tessara::testing::fixture_sidecar_sources;
  for (auto _ : state) {
    run(rt, ta::start_addon_sidecar(manager, "cast"));
    state.PauseTiming();
    run(rt, ta::stop_addon(manager, "cast", false));
    state.ResumeTiming();
  }
}

void BM_DirectUvicornPolled10ms(benchmark::State& state) {
  Fixture& fx = fixture();
  const fs::path folder = ta::addon_dir(fx.data, "cast");
  tessara::platform::ProcessOptions o;
  o.argv = {ta::venv_python_path(ta::addon_venv_dir(fx.data, "cast")).string(), "-m", "uvicorn", "app:app", "--port",
            std::to_string(fx.port), "--host", "127.0.0.1"};
  o.cwd = folder;
  o.stdout_mode = tessara::platform::Stdio::Null;
  o.stderr_mode = tessara::platform::Stdio::Null;
  o.env = {{"PYTHONUNBUFFERED", "1"}};
  for (auto _ : state) {
    auto child = tessara::platform::Child::spawn(o);
    // Bounded like the start's own wait: 30 s at most.
    int attempts = 0;
    while (tessara::testing::plain_http(fx.port, "GET", "/health").status != 200 && ++attempts < 3000)
      std::this_thread::sleep_for(10ms);
    if (attempts >= 3000) state.SkipWithError("uvicorn did not answer within 30 s");
    state.PauseTiming();
    child.kill_group();
    child.wait();
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_StartAddonSidecarToHealthy)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectUvicornPolled10ms)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
