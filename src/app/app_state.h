#pragma once
// Building the shared application state once at start.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "addons/lada/lada_options.h"
#include "addons/manager_setup.h"
#include "core/app_state.h"

namespace tessara::app {

// The text of a failed build; setup reports it as "Failed to initialize app state: {}".
class AppStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Creates the data directory, opens the primary library (schema and migrations), reads
// settings.json, establishes the signing secret, and creates the event bus, the task queue record,
// the add-on manager, the empty tables, the HTTP client and the family lock. Throws AppStateError.
// `addon_setup`, when given, adjusts the add-on manager before anything else sees it.
std::shared_ptr<core::AppState> build_app_state(const std::filesystem::path& data_dir, std::uint16_t port,
                                                  std::shared_ptr<services::SvpManagerBridge> svp_bridge,
                                                  addons::LadaOptions lada = addons::production_lada_options(),
                                                  const addons::AddonManagerSetup& addon_setup = {});

}  // namespace tessara::app
