#pragma once
// The restoration add-on's install and update, run by its own verified installer. One operation at
// a time: a second one is refused at once rather than queued.
#include <boost/asio/awaitable.hpp>

#include "addons/addon_manager.h"
#include "addons/inference_runtime.h"  // Outcome
#include "addons/lada/lada_trust_root.h"

namespace tessara::addons {

inline constexpr std::string_view kLadaBusyText = "Another LADA operation is already in progress";
inline constexpr std::string_view kLadaUnavailableText = kLadaNotAvailableText;

// The new readiness, or the failure text. This build carries no trusted release to install from,
// so an operation that gets the lock fails with kLadaUnavailableText.
boost::asio::awaitable<Outcome<LadaReadiness>> run_lada_operation(AddonManager& manager, bool accepted_license);

}  // namespace tessara::addons
