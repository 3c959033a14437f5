// The desktop window's bridge as the page sees it: the real GTK shell and web view under a virtual
// display, the program set up as at start, and calls made from the page and timed by its clock.
//
// - Round trips: batches of 1,000 sequential calls of get_app_version and backend_get_port, beside
//   a bare echo handler on the same bridge (the page's clock is coarse, so only batches are timed).
// - Drop reads: read_create_drop_file of 1, 8 and 32 MiB dropped files, with the page decoding the
//   Base64 reply into bytes as the studio's wrapper does, beside reading the same file from disk.
//   Each read is cut into its stages: the command (from the call reaching this process until its
//   reply is handed to the shell), the reply's way to the page (the hop to the window's loop,
//   WebKit's copy between the processes), the page's JSON parse and its Base64 decode. A handler
//   that answers the same reply text, made beforehand, shows the way to the page alone.
//   Peak resident growth of this process and of the web content process during the reads.
//
// Usage: bench_window_bridge [repetitions] [atob]    (skips when Xvfb is missing; "atob": the page
// decodes as the studio's wrapper did before it used the engine's Base64 decoder)
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "services/desktop/create_drops.h"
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
  const bool atob_only = argc > 2 && std::string(argv[2]) == "atob";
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
  // The command's own time of the last drop read, and the reply text bench_reply answers once.
  std::atomic<double> command_ms{0};
  std::string prepared_reply;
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
            if (call.name == "bench_reply") {
              call.respond(true, std::move(prepared_reply));
              return true;
            }
            tessara::commands::CommandCall c;
            c.name = call.name;
            c.args = tessara::core::parse_lenient(call.args_json);
            c.window = call.window;
            const bool timed = call.name == "read_create_drop_file";
            const auto called = std::chrono::steady_clock::now();
            c.respond = [respond = call.respond, timed, called, &command_ms](tessara::commands::CommandReply r) {
              if (timed)
                command_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - called).count();
              respond(r.ok, std::move(r.value));
            };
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

  // The studio wrapper's decoding (frontend/src/desktop/createDrops.ts), as the page runs it; with
  // "atob", the wrapper's earlier decoding (a byte string, then a loop in script).
  const std::string decode_js =
      std::string("const decode = (text) => {") +
      (atob_only ? "" : " if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);") +
      " const binary = atob(text); const out = new Uint8Array(binary.length);"
      " for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i); return out; };";
  std::printf("native Base64 decoding in the page: %s\n",
              gt::call_in_page(*shell, "return typeof Uint8Array.fromBase64 === 'function'").c_str());
  std::printf("drop reads: %d reads each (median ms), page decoding included\n", repetitions);
  std::printf("  %-6s %9s %9s %9s %9s %9s | %9s %9s %9s | %9s %13s %13s\n", "size", "total", "command", "to page",
              "parse", "decode", "prepared", "to page", "atob", "disk", "own peak MiB", "web peak MiB");
  // One read timed by the page: {total, to page, parse, decode, decode as before} in ms.
  // With `both_decoders`, also the decoding the wrapper had before (atob, then a loop in script).
  auto page_read = [&](const std::string& cmd, const std::string& args_json, std::size_t expected,
                       bool both_decoders = false) {
    const std::string out = gt::call_in_page(
        *shell, decode_js +
                    fmt::format("const h = window.webkit.messageHandlers.brindlehub;"
                                "const t0 = performance.now();"
                                "const reply = await h.postMessage({{secret: window.__BRINDLEHUB_SHELL__.secret,"
                                " cmd: '{}', args: {}}});"
                                "const t1 = performance.now(); const r = JSON.parse(reply.__json);"
                                "const t2 = performance.now(); const bytes = decode(r.bytes);"
                                "const t3 = performance.now();"
                                "if (bytes.length !== {}) throw new Error('short read ' + bytes.length);"
                                "if (!{}) return [t3 - t0, t1 - t0, t2 - t1, t3 - t2, 0];"
                                "const binary = atob(r.bytes); const old = new Uint8Array(binary.length);"
                                "for (let i = 0; i < binary.length; i++) old[i] = binary.charCodeAt(i);"
                                "const t4 = performance.now();"
                                "if (old[old.length - 1] !== bytes[bytes.length - 1]) throw new Error('decoders differ');"
                                "return [t3 - t0, t1 - t0, t2 - t1, t3 - t2, t4 - t3];",
                                cmd, args_json, expected, both_decoders ? "true" : "false"));
    const auto times = tessara::core::parse_lenient(out);
    if (!times || !times->is_array() || times->size() != 5) {
      std::printf("failed: %s\n", out.c_str());
      std::fflush(stdout);
      std::_Exit(1);
    }
    return times->get<std::vector<double>>();
  };
  for (std::size_t mib : {1u, 8u, 32u}) {
    const fs::path file = random_file(tmp.path(), mib);
    const std::size_t size = mib * 1024 * 1024;
    const std::string args_json = fmt::format("{{path: {}}}", tessara::core::dump_compact(Json(file.string())));
    std::vector<double> total, command, to_page, parse, decode, prepared, prepared_to_page, old_decode, disk;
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
      const auto t = page_read("read_create_drop_file", args_json, size);
      total.push_back(t[0]);
      command.push_back(command_ms.load());
      to_page.push_back(t[1] - command_ms.load());
      parse.push_back(t[2]);
      decode.push_back(t[3]);
      own_peak = std::max(own_peak, (static_cast<double>(tessara::bench::status_kib("VmHWM")) - own_before) / 1024.0);
      for (std::size_t i = 0; i < webs.size(); ++i)
        web_peak = std::max(web_peak, static_cast<double>(status_kib_of(webs[i], "VmHWM") - web_before[i]) / 1024.0);

      // The same reply text, made before the call: only the way to the page and the page's work.
      gt::drop(*shell, "main", {file.string()}, 10, 10);
      prepared_reply = tessara::services::write_drop_file_reply(
          tessara::services::read_create_drop_file(tessara::services::create_file_drops(), file.string()));
      const auto p = page_read("bench_reply", "{}", size, true);
      prepared.push_back(p[0]);
      prepared_to_page.push_back(p[1]);
      old_decode.push_back(p[4]);

      const auto t0 = std::chrono::steady_clock::now();
      tessara::platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      std::string bytes = tessara::platform::read_up_to(fd.get(), 64u * 1024 * 1024);
      disk.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (bytes.size() != size) std::abort();
    }
    std::printf("  %3zu MiB %9.1f %9.1f %9.1f %9.1f %9.1f | %9.1f %9.1f %9.1f | %9.2f %13.1f %13.1f\n", mib,
                median(total), median(command), median(to_page), median(parse), median(decode), median(prepared),
                median(prepared_to_page), median(old_decode), median(disk), own_peak, web_peak);
    std::fflush(stdout);
  }

  shell->request_exit(0);
  const int code = finished_code.get();
  gtk.join();
  return code;
}
