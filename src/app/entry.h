#pragma once
#include <functional>

#include <boost/asio/any_io_executor.hpp>

#include "addons/lada/lada_options.h"
#include "addons/manager_setup.h"

namespace tessara::platform {
class Shell;
}

namespace tessara::app {

// Runs on the shell's loop right after set-up, with the shell and the runtime's executor.
using StartedHook = std::function<void(platform::Shell&, const boost::asio::any_io_executor&)>;

// Runs the program and returns its exit code. `lada` configures the restoration add-on: the
// shipped program passes the production options; test programs their own release and host.
// `addon_setup` runs on the add-on manager once it is built, `started` once set-up is done (test
// programs only).
int run(int argc, char** argv, addons::LadaOptions lada = addons::production_lada_options(),
        addons::AddonManagerSetup addon_setup = {}, StartedHook started = {});

// Caps glibc's malloc arenas at a few and fixes its trim and map thresholds (each unless the
// environment sets it): run's first step, and what benchmarks call first so they measure the
// allocator the program runs with. Call it before any thread starts.
void set_allocator_limits();

}  // namespace tessara::app
