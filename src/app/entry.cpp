#include "app/entry.h"

#include <malloc.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <pthread.h>
#include <unistd.h>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "app/setup.h"
#include "app/shutdown.h"
#include "app/startup_paths.h"
#include "core/app_error.h"
#include "core/log.h"
#include "core/malloc_settings.h"
#include "core/runtime.h"
#include "platform/gtk_shell.h"
#include "platform/headless_shell.h"
#include "platform/single_instance.h"
#include "services/desktop/svp_manager_bridge.h"

namespace tessara::app {

namespace {

constexpr const char* kEntryTarget = "tessara_lib";

[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  // Detached tasks and blocking jobs may still run: end here instead of tearing them down.
  std::_Exit(code);
}

[[noreturn]] void fatal(const std::string& text) {
  core::log::error(kEntryTarget, "{}", text);
  std::fprintf(stderr, "BrindleHub cannot continue: %s\n", text.c_str());
  end_process(1);
}

// The single-instance socket of a windowed start, or nothing when this start handed its command
// line to a running instance (it then ends here with status 0, before any set-up) or the socket
// cannot be had (the program then runs without the hand-off).
std::optional<platform::UniqueFd> claim_single_instance(int argc, char** argv) {
  if (!platform::display_available()) return std::nullopt;
  try {
    const auto socket = platform::instance_socket_path();
    std::vector<std::string> args(argv, argv + argc);
    if (platform::hand_off_to_running_instance(socket, args)) end_process(0);
    return platform::listen_for_instances(socket);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "BrindleHub: single-instance socket unavailable: %s\n", e.what());
    return platform::UniqueFd();
  }
}

}  // namespace

// glibc gives every thread that allocates an arena of its own, up to eight per core, and keeps
// what each one freed. Requests run on the blocking pool's many threads, so under load every one
// of them ends up holding an arena: the image list left about 100 MiB behind that way. Eight
// arenas keep that small; with four, the list's threads queued on the arena locks and served a
// quarter fewer requests on four cores.
//
// glibc also raises its trim threshold to twice the largest block it has handed back to the system
// (up to 64 MiB), after which an arena keeps whatever its top holds. Fixed thresholds give the
// free top of each arena back past 128 KiB, and keep blocks under 1 MiB (a list page's text, a
// request body) in the arenas rather than mapping each one: over a burst of image-list pages that
// leaves 5 to 10 MiB less resident. A setting in the environment wins.
void set_allocator_limits() {
  constexpr int kMallocArenas = 8;
  constexpr int kTrimThreshold = 128 * 1024;
  constexpr int kMmapThreshold = 1024 * 1024;
  if (!core::malloc_set_by_environment("MALLOC_ARENA_MAX", "glibc.malloc.arena_max"))
    ::mallopt(M_ARENA_MAX, kMallocArenas);
  if (!core::malloc_set_by_environment("MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold"))
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  if (!core::malloc_set_by_environment("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold"))
    ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

int run(int argc, char** argv, addons::LadaOptions lada, addons::AddonManagerSetup addon_setup,
        StartedHook started) {
  // Before any thread starts, so no thread has an arena yet.
  set_allocator_limits();
  // SIGPIPE is ignored by the listener when it starts (server/listener.cpp).

  // The frame-interpolation sidecar (a child started later) inherits this path.
  const auto snapshot_root = make_snapshot_root();
  auto bridge = std::make_shared<services::SvpManagerBridge>(snapshot_root);
  if (::setenv("TESSARA_SVP_SNAPSHOT_ROOT", snapshot_root.c_str(), 1) != 0)
    fatal("cannot set TESSARA_SVP_SNAPSHOT_ROOT: " + core::os_error_text(errno));

  // The windowed shell when the program has one and a display can be opened, else the headless
  // one. Built before any other thread so the exit signals reach only the shell.
  std::unique_ptr<platform::Shell> chosen;
  // Trying the toolkit may start threads; they must not take the exit signals the headless shell
  // waits for, so the signals stay blocked until a windowed shell (which handles them) is chosen.
  sigset_t exit_signals;
  sigemptyset(&exit_signals);
  sigaddset(&exit_signals, SIGINT);
  sigaddset(&exit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &exit_signals, nullptr);
  {
    platform::GtkShellOptions options;
    options.window_state_file = platform::default_window_state_file();
    options.executable = std::filesystem::read_symlink("/proc/self/exe");
    // A window that cannot be made (its icon does not decode) ends the start.
    auto make_window = [&] {
      try {
        return platform::make_gtk_shell(options);
      } catch (const std::exception& e) {
        fatal(e.what());
      }
    };
    const char* single = std::getenv("TESSARA_DISABLE_SINGLE_INSTANCE");
    if (single && std::string_view(single) == "1") {
      chosen = make_window();
    } else if (auto fd = claim_single_instance(argc, argv)) {
      options.instance_fd = fd->release();
      chosen = make_window();
    }
    if (!chosen && options.instance_fd >= 0) ::close(options.instance_fd);
  }
  if (chosen) pthread_sigmask(SIG_UNBLOCK, &exit_signals, nullptr);
  if (!chosen) chosen = std::make_unique<platform::HeadlessShell>();
  platform::Shell& shell = *chosen;
  core::Runtime runtime;

  SetupInputs inputs;
  inputs.svp_bridge = std::move(bridge);
  for (int i = 1; i < argc; ++i) inputs.args.emplace_back(argv[i]);
  inputs.executor = runtime.executor();
  inputs.lada = std::move(lada);
  inputs.addon_setup = std::move(addon_setup);

  int code = 0;
  try {
    code = shell.run(
        [&] {
          setup(shell, inputs);
          if (started) started(shell, runtime.executor());
        },
        [&](const platform::ExitRequest& r) { return run_event_handler(shell, runtime.executor(), r); });
  } catch (const std::exception& e) {
    fatal(e.what());
  }
  end_process(code);
}

}  // namespace tessara::app
