#pragma once
// The bound on pairing calls that carry no credential (the grant exchange and the desktop session
// callbacks): each peer first spends from a share of its own, then everyone from one budget. So one
// machine can never spend the whole budget and lock every other caller out.
#include <cstdint>
#include <string>

#include "server/access_scope.h"
#include "server/http_types.h"
#include "core/app_state.h"
#include "services/accounts/rate_limiter.h"

namespace tessara::routes::device_pairing {

inline constexpr std::uint32_t kUnauthenticatedAttempts = 1000;
inline constexpr std::uint32_t kUnauthenticatedPerPeerAttempts = 100;
inline constexpr std::uint64_t kUnauthenticatedWindowSeconds = 120;

// Loopback callers are this machine (the desktop page polls its own sessions): they have no share
// and are left out of the shared budget, so peers on the network can never lock the host out.
inline void limit_unauthenticated_pairing(core::AppState& state, const server::Request& req) {
  if (server::access_scope_for_ip(req.peer.ip) == server::kScopeLocalhost) return;
  services::rate_limit_check(*state.rate_limiter, "device-pairing:peer:" + req.peer.ip.to_string(),
                             kUnauthenticatedPerPeerAttempts, kUnauthenticatedWindowSeconds);
  services::rate_limit_check(*state.rate_limiter, "device-pairing:unauthenticated", kUnauthenticatedAttempts,
                             kUnauthenticatedWindowSeconds);
}

}  // namespace tessara::routes::device_pairing
