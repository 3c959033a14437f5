// The desktop window's bridge as the page sees it: the real GTK shell and web view under a virtual
// display, the program set up as at start, and calls made from the page and timed by its clock.
//
// - Round trips: batches of 1,000 sequential calls of get_app_version and backend_get_port, beside
//   a bare echo handler on the same bridge (the page's clock is coarse, so only batches are timed).
// - Drop reads: read_create_drop_file of 1, 8 and 32 MiB dropped files, with the page decoding the
//   Base64 reply into bytes as the studio's wrapper does, beside reading the same file from disk.
//   Peak resident growth of this process and of the web content process during the reads.
//
// Usage: bench_window_bridge [repetitions]    (skips when Xvfb is missing)
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "app/setup.h"
#include "commands/dispatcher.h"
#include "core/json.h"
#include "core/runtime.h"
#include "platform/file_io.h"
#include "platform/gtk_shell.h"
#include "proc_memory.h"
#include "services/desktop/svp_manager_bridge.h"
#include "support/program_fixture.h"
#include "support/test_env.h"
#include "support/xvfb.h"

namespace {

namespace fs = std::filesystem;
namespace gt = tessara::platform::gtk_testing;
using tessara::core::Json;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Milliseconds the page measured for `calls` sequential calls of `cmd` with `args` (a JS expression).
double page_batch(tessara::platform::Shell& shell, const std::string& cmd, const std::string& args, int calls) {
  const std::string ms = gt::call_in_page(
      shell, fmt::format("const h = window.webkit.messageHandlers.brindlehub, secret = window.__BRINDLEHUB_SHELL__.secret;"
                         "const t0 = performance.now();"
                         "for (let i = 0; i < {}; i++) {{ const r = await h.postMessage({{secret, cmd: '{}', args: {}}});"
                         "JSON.parse(r.__json); }}"
                         "return performance.now() - t0;",
                         calls, cmd, args));
  return std::stod(ms);
}

// The web content processes this process started (WebKit's children).
std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || std::to_string(ppid) != self) continue;
    if (line.find("(WebKitWebProces") != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

long status_kib_of(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return 0;
}

fs::path random_file(const fs::path& dir, std::size_t mib) {
  const fs::path p = dir / fmt::format("drop-{}.png", mib);
  std::string data(mib * 1024 * 1024, '\0');
  std::mt19937_64 rng(mib);
  for (auto& c : data) c = static_cast<char>(rng());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (!tessara::testing::virtual_display()) {
    std::puts("skipped: Xvfb is not installed");
    return 0;
  }
  tessara::testing::TempDir tmp;
  ::setenv("TESSARA_PORTABLE_DATA", (tmp.path() / "data").c_str(), 1);
  ::setenv("TESSARA_PORT", std::to_string(tessara::testing::free_port()).c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  tessara::core::Runtime runtime(2);
  tessara::app::SetupInputs inputs;
  inputs.svp_bridge = std::make_shared<tessara::services::SvpManagerBridge>(tmp.path() / "snapshots");
  inputs.executor = runtime.executor();
  tessara::platform::GtkShellOptions options;
  options.window_state_file = tmp.path() / "cfg" / ".window-state.json";
  options.catch_signals = false;
  options.tray = false;

  // The shell lives on a thread of its own, as GTK wants one thread for all its work.
  std::promise<tessara::platform::Shell*> made;
  std::promise<int> finished;
  std::shared_ptr<tessara::commands::CommandDispatcher> dispatcher;
  std::thread gtk([&] {
    auto shell = tessara::platform::make_gtk_shell(options);
    made.set_value(shell.get());
    if (!shell) return finished.set_value(-1);
    auto& s = *shell;
    finished.set_value(s.run(
        [&] {
          tessara::app::setup(s, inputs);
          // The program's dispatcher, and beside it on the same bridge a handler that only echoes.
          tessara::commands::CommandHost host;
          host.data_dir = [&] { return tmp.path() / "data"; };
          dispatcher = std::make_shared<tessara::commands::CommandDispatcher>(s.state(), runtime.executor(), host);
          s.set_ipc_handler([&](tessara::platform::IpcCall call) {
            if (call.name == "bench_echo") {
              call.respond(true, call.args_json);
              return true;
            }
            tessara::commands::CommandCall c;
            c.name = call.name;
            c.args = tessara::core::parse_lenient(call.args_json);
            c.window = call.window;
            c.respond = [respond = call.respond](tessara::commands::CommandReply r) { respond(r.ok, r.value); };
            return dispatcher->handle(std::move(c));
          });
        },
        [](const tessara::platform::ExitRequest& r) { return !r.code; }));
  });
  tessara::platform::Shell* shell = made.get_future().get();
  auto finished_code = finished.get_future();
  if (!shell) {
    std::puts("skipped: no display could be opened");
    gtk.join();
    return 0;
  }
  const bool loaded = tessara::testing::eventually(
      [&] { return gt::call_in_page(*shell, "return location.protocol + document.readyState") == "\"bhapp:complete\""; },
      std::chrono::seconds(120));
  if (!loaded) {
    std::puts("failed: the page did not load");
    shell->request_exit(1);
    gtk.join();
    return 1;
  }

  std::printf("round trips: %d batches of 1,000 sequential calls from the page (median per call)\n", repetitions);
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, std::string>>{
           {"bench_echo", "{}"}, {"get_app_version", "{}"}, {"backend_get_port", "{}"}}) {
    page_batch(*shell, cmd, args, 100);  // warm-up
    std::vector<double> per_call;
    for (int r = 0; r < repetitions; ++r) per_call.push_back(page_batch(*shell, cmd, args, 1000) / 1000.0);
    std::printf("  %-18s %.3f ms\n", cmd.c_str(), median(per_call));
  }

  std::printf("drop reads: %d reads each (median), page decoding included\n", repetitions);
  std::printf("  %-6s %12s %12s %16s %16s\n", "size", "bridge ms", "disk ms", "own peak +MiB", "web peak +MiB");
  for (std::size_t mib : {1u, 8u, 32u}) {
    const fs::path file = random_file(tmp.path(), mib);
    const std::string path_json = tessara::core::dump_compact(Json(file.string()));
    std::vector<double> bridge, disk;
    double own_peak = 0, web_peak = 0;
    for (int r = 0; r < repetitions; ++r) {
      gt::drop(*shell, "main", {file.string()}, 10, 10);
      tessara::bench::reset_peak_rss();
      const double own_before = static_cast<double>(tessara::bench::status_kib("VmRSS"));
      auto webs = web_processes();
      std::vector<long> web_before;
      for (pid_t p : webs) {
        std::ofstream("/proc/" + std::to_string(p) + "/clear_refs") << "5";
        web_before.push_back(status_kib_of(p, "VmRSS"));
      }
      const std::string ms = gt::call_in_page(
          *shell, fmt::format("const h = window.webkit.messageHandlers.brindlehub;"
                              "const t0 = performance.now();"
                              "const r = JSON.parse((await h.postMessage({{secret: window.__BRINDLEHUB_SHELL__.secret,"
                              " cmd: 'read_create_drop_file', args: {{path: {}}}}})).__json);"
                              "const binary = atob(r.bytes); const out = new Uint8Array(binary.length);"
                              "for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);"
                              "const t = performance.now() - t0;"
                              "if (out.length !== {}) throw new Error('short read ' + out.length);"
                              "return t;",
                              path_json, mib * 1024 * 1024));
      try {
        bridge.push_back(std::stod(ms));
      } catch (const std::exception&) {
        std::printf("failed: %s\n", ms.c_str());
        shell->request_exit(1);
        gtk.join();
        return 1;
      }
      own_peak = std::max(own_peak, (static_cast<double>(tessara::bench::status_kib("VmHWM")) - own_before) / 1024.0);
      for (std::size_t i = 0; i < webs.size(); ++i)
        web_peak = std::max(web_peak, static_cast<double>(status_kib_of(webs[i], "VmHWM") - web_before[i]) / 1024.0);
      const auto t0 = std::chrono::steady_clock::now();
      tessara::platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      std::string bytes = tessara::platform::read_up_to(fd.get(), 64u * 1024 * 1024);
      disk.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (bytes.size() != mib * 1024 * 1024) std::abort();
    }
    std::printf("  %3zu MiB %12.1f %12.2f %16.1f %16.1f\n", mib, median(bridge), median(disk), own_peak, web_peak);
  }

  shell->request_exit(0);
  const int code = finished_code.get();
  gtk.join();
  return code;
}
