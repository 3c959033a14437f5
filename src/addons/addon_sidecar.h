#pragma once
// Starting one add-on's sidecar, as the start-up resume and the add-on routes call it. Deploying,
// launching and health-checking sidecars come with the add-on platform; until then a start is
// refused with a message that says so (and, once the exit has begun, with the exit's refusal).
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tessara::addons {

class AddonManager;

// Throws std::runtime_error carrying the failure message.
boost::asio::awaitable<void> start_addon_sidecar(AddonManager& manager, std::string id);

}  // namespace tessara::addons
