#pragma once
// What the svp relays share: one URL path segment made safe for the sidecar's URL, and the
// sidecar's answer turned into ours.
#include <string>
#include <string_view>

#include "addons/addon_relay.h"
#include "server/http_types.h"

namespace tessara::routes::settings {

// Everything but unreserved characters encoded, and the dot names too, so a name cannot climb out
// of the sidecar's route.
std::string svp_url_segment(std::string_view text);

// The sidecar's status (500 outside 100..999), its Content-Type when it is visible ASCII (else
// "application/octet-stream"), no-cache, and the body.
server::Response svp_relayed_response(addons::RelayAnswer got);

}  // namespace tessara::routes::settings
