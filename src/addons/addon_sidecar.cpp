#include "addons/addon_sidecar.h"

#include <stdexcept>

#include "addons/addon_manager.h"
#include "services/streaming/transcode_service.h"

namespace tessara::addons {

boost::asio::awaitable<void> start_addon_sidecar(AddonManager& manager, std::string) {
  if (manager.shutting_down()) throw std::runtime_error(services::kShutdownInProgressText);
  throw std::runtime_error("Starting add-on sidecars is not available in this build");
  co_return;
}

}  // namespace tessara::addons
