#pragma once
// Starting and stopping one Python sidecar add-on, and the small questions asked about add-ons all
// over the system: run state and base address. Starts and stops hold the lifecycle lock shared
// (only the exit takes it exclusively); the run entry is locked for single look-ups, and every
// decision after a wait is taken again against the state and the identity of the process handle.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "addons/addon_manager.h"

namespace tessara::addons {

// Replaces the entry's state by error `message`; nothing without an entry.
void record_addon_error(AddonManager& manager, std::string_view id, const std::string& message);

// Brings an installed, stopped or failed sidecar add-on to running: port check, carried sources,
// interpreter (and for the auto-tagger its version and inference dependencies), launch, health
// wait. Returns at once for a running add-on. Throws std::runtime_error with the failure message.
boost::asio::awaitable<void> start_addon_sidecar(AddonManager& manager, std::string id);

// Kills the add-on's process tree (waiting at most the configured stop wait) and leaves it
// installed, or not_installed when its venv is gone, with state.json saying not enabled. With
// `during_repair` a repairing add-on is stopped and stays repairing. Throws std::runtime_error.
boost::asio::awaitable<void> stop_addon(AddonManager& manager, std::string id, bool during_repair);

// The current state after an exit check; not_installed for an id without an entry.
AddonRunState addon_status_by_id(AddonManager& manager, std::string_view id);

// "http://127.0.0.1:<port>" while the add-on runs, else nullopt.
std::optional<std::string> addon_base_url(AddonManager& manager, std::string_view id);

}  // namespace tessara::addons
