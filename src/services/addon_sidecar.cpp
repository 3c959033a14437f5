/*
 * Refuses each sidecar start by throwing, with the shutdown text if the manager is shutting down
 * and an unavailability message otherwise.
 */
#include "services/addon_sidecar.h"

#include <stdexcept>

#include "services/addon_manager.h"
#include "services/transcode_service.h"

namespace tessara::services {

boost::asio::awaitable<void> start_addon_sidecar(AddonManager& manager, std::string) {
  if (manager.shutting_down()) throw std::runtime_error(kShutdownInProgressText);
  throw std::runtime_error("Starting add-on sidecars is not available in this build");
  // Not reached, but it makes the function a coroutine, so the exceptions surface when the result
  // is awaited.
  co_return;
}

}  // namespace tessara::services
