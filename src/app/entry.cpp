#include "app/entry.h"

#include <exception>

#include "core/log.h"

namespace tessara::app {

namespace {
constexpr const char* kTarget = "tessara_lib";
}

int run(int /*argc*/, char** /*argv*/) {
  try {
    core::log::init_file(core::log::default_log_dir());
  } catch (const std::exception& e) {
    core::log::error(kTarget, "[Startup] Cannot open the log file: {}", e.what());
    return 1;
  }
  core::log::info(kTarget, "BrindleHub started (back end embedded in the desktop process)");
  return 0;
}

}  // namespace tessara::app
