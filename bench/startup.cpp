// Start-up of the headless program: from process start to the started line, and the resident
// memory once the start-up worker has finished and the process sits idle. Each iteration starts
// the real executable on a free loopback port with its own data folder and stops it with SIGTERM.
//
//   build/bench/bench_startup   (BRINDLEHUB_BIN overrides where the program is looked for)
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "platform/process.h"
#include "support/loopback_port.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path program() {
  if (const char* p = std::getenv("BRINDLEHUB_BIN")) return p;
  fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
  for (const fs::path& c : {dir / "brindlehub", dir.parent_path() / "brindlehub"})
    if (fs::exists(c)) return c;
  return dir / "brindlehub";
}

// Reads output until a line holding `needle`; false at the end of output or after 60 s.
bool wait_for_line(int fd, std::string& buf, const std::string& needle) {
  for (;;) {
    if (buf.find(needle) != std::string::npos) {
      buf.erase(0, buf.find('\n', buf.find(needle)) + 1);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct Scratch {
  fs::path root;
  Scratch() {
    std::string t = (fs::temp_directory_path() / "tessara-bench-startup-XXXXXX").string();
    root = ::mkdtemp(t.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

struct StartResult {
  double seconds_to_started = 0;
  long idle_rss_kib = -1;
  std::string error;
};

// One start of the program on `data`, stopped again with SIGTERM.
StartResult start_once(const fs::path& scratch, const fs::path& data) {
  tessara::platform::ProcessOptions o;
  o.argv = {program().string()};
  o.env = {{"TESSARA_PORTABLE_DATA", data.string()},
           {"TESSARA_PORT", std::to_string(tessara::testing::free_loopback_port())},
           {"XDG_STATE_HOME", (scratch / "state").string()},
           {"XDG_CONFIG_HOME", (scratch / "config").string()},
           {"XDG_RUNTIME_DIR", scratch.string()}};
  o.stderr_mode = tessara::platform::Stdio::Null;
  StartResult r;
  auto start = Clock::now();
  auto child = tessara::platform::Child::spawn(o);
  auto out = child.take_stdout();
  std::string buf;
  if (!wait_for_line(out.get(), buf, "BrindleHub started")) {
    r.error = "no started line";
  } else {
    r.seconds_to_started = std::chrono::duration<double>(Clock::now() - start).count();
    if (!wait_for_line(out.get(), buf, "Addon resume complete")) {
      r.error = "start-up worker did not finish";
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));  // idle
      r.idle_rss_kib = rss_kib(child.pid());
    }
  }
  ::kill(child.pid(), SIGTERM);
  child.wait();
  return r;
}

// fresh: a new data folder each time (library.db created and migrated); else one folder, made by
// an untimed first start, reused.
void run_startup(benchmark::State& state, bool fresh) {
  Scratch scratch;
  if (!fresh) start_once(scratch.root, scratch.root / "data");
  long rss_sum = 0;
  int runs = 0;
  for (auto _ : state) {
    fs::path data = scratch.root / (fresh ? "data-" + std::to_string(runs) : "data");
    StartResult r = start_once(scratch.root, data);
    if (!r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      break;
    }
    state.SetIterationTime(r.seconds_to_started);
    rss_sum += r.idle_rss_kib;
    ++runs;
  }
  if (runs) state.counters["idle_rss_KiB"] = static_cast<double>(rss_sum) / runs;
}

// The floor on this machine: starting and reaping a process that does nothing.
void BM_SpawnTrueFloor(benchmark::State& state) {
  for (auto _ : state) {
    tessara::platform::ProcessOptions o;
    o.argv = {"/bin/true"};
    auto start = Clock::now();
    auto child = tessara::platform::Child::spawn(o);
    child.wait();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

void BM_StartupFreshDataFolder(benchmark::State& s) { run_startup(s, true); }
void BM_StartupExistingDataFolder(benchmark::State& s) { run_startup(s, false); }

BENCHMARK(BM_SpawnTrueFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_StartupFreshDataFolder)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StartupExistingDataFolder)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
