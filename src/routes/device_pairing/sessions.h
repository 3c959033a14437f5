#pragma once
// The desktop's side of pairing under /api/device-pairing/desktop-sessions: the desktop page
// creates a session, polls and cancels it (loopback callers only, the session secret in a header);
// an authorising device proves the desktop's callback and delivers sealed grants (any caller, the
// secret in the body). Sessions live in AppState::pairing_sessions.
#include <memory>

#include "routes/device_pairing/options.h"
#include "server/router.h"
#include "core/app_state.h"

namespace tessara::routes::device_pairing {

inline constexpr std::string_view kPairingSecretHeader = "X-Tessara-Pairing-Secret";

void register_session_routes(server::RouteGroup& pairing, std::shared_ptr<core::AppState> state,
                             std::shared_ptr<const PairingRouteOptions> options);

}  // namespace tessara::routes::device_pairing
