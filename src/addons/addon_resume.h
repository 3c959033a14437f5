#pragma once
// At every start: start again the Python add-ons that were enabled when the program last ran, then
// let an installed restoration add-on verify itself.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace tessara::addons {

class AddonManager;

// {"enabled": <bool>} with other members ignored; nullopt for anything else (missing or repeated
// member, another type, not an object, not JSON).
std::optional<bool> parse_addon_enabled(std::string_view state_json);

// Starts one add-on; throws std::runtime_error with the failure message.
using AddonStarter = std::function<boost::asio::awaitable<void>(AddonManager&, std::string)>;

// Logs its progress with the "[AddonManager] " lines; never stops early. `start` defaults to
// start_addon_sidecar.
boost::asio::awaitable<void> resume_enabled_addons(AddonManager& manager, AddonStarter start = {});

}  // namespace tessara::addons
