#include "addons/lada/lada_operation.h"

namespace tessara::addons {

boost::asio::awaitable<Outcome<LadaReadiness>> run_lada_operation(AddonManager& manager, bool /*accepted_license*/) {
  auto lock = manager.operation_lock().try_lock();
  if (!lock.owns_lock()) co_return std::string(kLadaBusyText);
  // A cancel that came while nothing ran must not stop this operation.
  manager.restoration_cancel_flag() = false;
  co_return std::string(kLadaUnavailableText);
}

}  // namespace tessara::addons
