#include "app/entry.h"

#include <malloc.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "app/setup.h"
#include "app/shutdown.h"
#include "app/startup_paths.h"
#include "core/app_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "platform/headless_shell.h"
#include "services/desktop/svp_manager_bridge.h"

namespace tessara::app {

namespace {

constexpr const char* kTarget = "tessara_lib";

[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  // Detached tasks and blocking jobs may still run: end here instead of tearing them down.
  std::_Exit(code);
}

[[noreturn]] void fatal(const std::string& text) {
  core::log::error(kTarget, "{}", text);
  std::fprintf(stderr, "BrindleHub cannot continue: %s\n", text.c_str());
  end_process(1);
}

}  // namespace

// glibc gives every thread that allocates an arena of its own, up to eight per core, and keeps
// what each one freed. Requests run on the blocking pool's many threads, so under load every one
// of them ends up holding an arena: the image list left about 100 MiB behind that way. A few
// arenas keep that small at no measured cost in throughput. A setting in the environment wins.
void limit_malloc_arenas() {
  constexpr int kMallocArenas = 4;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_ARENA_MAX") || (tunables && std::strstr(tunables, "glibc.malloc.arena_max"))) return;
  ::mallopt(M_ARENA_MAX, kMallocArenas);
}

int run(int argc, char** argv) {
  // Before any thread starts, so no thread has an arena yet.
  limit_malloc_arenas();
  // SIGPIPE is ignored by the listener when it starts (server/listener.cpp).

  // The frame-interpolation sidecar (a child started later) inherits this path.
  const auto snapshot_root = make_snapshot_root();
  auto bridge = std::make_shared<services::SvpManagerBridge>(snapshot_root);
  if (::setenv("TESSARA_SVP_SNAPSHOT_ROOT", snapshot_root.c_str(), 1) != 0)
    fatal("cannot set TESSARA_SVP_SNAPSHOT_ROOT: " + core::os_error_text(errno));

  // The headless shell; a windowed shell is chosen here when the program has one and a display
  // exists. Built before any other thread so the exit signals reach only the shell.
  platform::HeadlessShell shell;
  core::Runtime runtime;

  SetupInputs inputs;
  inputs.svp_bridge = std::move(bridge);
  for (int i = 1; i < argc; ++i) inputs.args.emplace_back(argv[i]);
  inputs.executor = runtime.executor();

  int code = 0;
  try {
    code = shell.run([&] { setup(shell, inputs); },
                     [&](const platform::ExitRequest& r) { return run_event_handler(shell, runtime.executor(), r); });
  } catch (const std::exception& e) {
    fatal(e.what());
  }
  end_process(code);
}

}  // namespace tessara::app
