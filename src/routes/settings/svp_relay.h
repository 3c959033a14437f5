#pragma once
// What the svp relays share: the sidecar's answer turned into ours.
#include <string>
#include <string_view>

#include "addons/addon_relay.h"
#include "server/http_types.h"

namespace tessara::routes::settings {

// The sidecar's status (500 outside 100..999), its Content-Type when it is visible ASCII (else
// "application/octet-stream"), no-cache, and the body.
server::Response svp_relayed_response(addons::RelayAnswer got);

}  // namespace tessara::routes::settings
