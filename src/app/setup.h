#pragma once
// The start-up sequence, run once by the shell when its event loop is ready.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "addons/lada/lada_options.h"
#include "addons/manager_setup.h"

namespace tessara::platform {
class Shell;
}
namespace tessara::services {
class SvpManagerBridge;
}

namespace tessara::app {

struct SetupInputs {
  std::shared_ptr<services::SvpManagerBridge> svp_bridge;
  // The command line without the program path.
  std::vector<std::string> args;
  // Where the detached tasks (HTTP server, start-up worker) run.
  boost::asio::any_io_executor executor;
  // The restoration add-on's configuration (test programs give their own).
  addons::LadaOptions lada = addons::production_lada_options();
  // Test programs' changes to the add-on manager; empty in the shipped program.
  addons::AddonManagerSetup addon_setup;
};

// Throws std::runtime_error whose text the caller reports as fatal: the log file cannot be opened,
// the data folder cannot be settled, "Failed to initialize app state: {}", no main window in a
// windowed shell, or the tray cannot be built.
void setup(platform::Shell& shell, const SetupInputs& inputs);

}  // namespace tessara::app
