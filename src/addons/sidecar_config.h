#pragma once
// What a sidecar start and stop take from outside: the waits, each add-on's port, where the carried
// sources and package locks come from, and the auto-tagger's dependency reconciliation. The
// defaults are the production ones; tests shorten the waits, move ports off the fixed range and
// put fixture apps in place of the carried sources.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "addons/addon_catalog.h"
#include "addons/requirements.h"
#include "addons/sidecar_sources.h"

namespace tessara::addons {

// Runs the auto-tagger's dependency reconciliation; nullopt on success, else the failure. An
// exception means the job ended without a result.
using DependencyReconciler = std::function<boost::asio::awaitable<std::optional<std::string>>(
    Requirements list, std::filesystem::path addon_folder, std::filesystem::path venv_dir)>;

struct SidecarConfig {
  std::chrono::milliseconds health_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds health_pause{std::chrono::milliseconds(250)};
  std::chrono::milliseconds health_request_timeout{std::chrono::seconds(2)};
  std::chrono::milliseconds stop_wait{std::chrono::seconds(5)};
  // Empty: the catalogue's port.
  std::function<std::optional<std::uint16_t>(const AddonDescriptor&)> port;
  // Empty: the carried tables.
  SourceProvider sources;
  // Empty: the carried locks.
  LockProvider locks;
  // Empty: spawn_dependency_reconciliation with `locks`.
  DependencyReconciler reconcile;

  std::optional<std::uint16_t> port_of(const AddonDescriptor& d) const { return port ? port(d) : d.port; }
};

}  // namespace tessara::addons
