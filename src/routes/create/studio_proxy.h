#pragma once
// The studio of the creation add-on under the library's own origin: its pages, its WebSocket and
// its finished images are forwarded to the add-on, so the browser never talks to the add-on and is
// never sent to it. Only the form of the identifiers is checked here; the add-on decides whether a
// session id names a live session.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "server/creation_websocket.h"
#include "server/http_types.h"

namespace tessara::online {
struct RemoteStreamResponse;
}
namespace tessara::core {
struct AppState;
}

namespace tessara::server {
class RouteGroup;
}

namespace tessara::routes::create {

inline constexpr std::string_view kCreationAddonId = "brindle-create";
inline constexpr std::string_view kStudioPrefixHeader = "x-bhz-studio-prefix";
// Request bodies are buffered whole before they are forwarded.
inline constexpr std::size_t kStudioUploadLimit = 33'554'432;

inline constexpr std::string_view kInvalidStudioCapability = "Invalid studio capability";
inline constexpr std::string_view kInvalidGenerationOutput = "Invalid generation output";
inline constexpr std::string_view kCreationNotRunning = "Brindle Create is not running";

struct StudioProxyOptions {
  std::chrono::milliseconds connect_timeout{5000};
  server::CreationWebSocketOptions websocket;
};

// 1 to 128 characters, each an ASCII letter, digit, '-' or '_'.
bool is_studio_identifier(std::string_view id);

// "/api/create/studio/{id}/", or the same under "/remote" when the request carries exactly that
// in x-bhz-studio-prefix (another instance forwarding its own studio).
std::string studio_path_prefix(std::string_view session_id, const server::Headers& headers);

// The add-on's answer for the browser: its status (502 outside 100-999), its content-type,
// content-disposition, content-length, content-range and accept-ranges, then no-store,
// no-referrer and nosniff; the body streamed as it arrives.
server::Response studio_upstream_response(online::RemoteStreamResponse answer);

// ANY /studio/{session_id}/ and /studio/{session_id}/{*rest} (a WebSocket when rest is "ws"),
// GET /output/{session_id}/{output_id}, and the refusal of studio and output paths whose
// identifiers cannot be taken apart. The group is the one at "/api/create".
void register_studio_routes(server::RouteGroup& group, std::shared_ptr<core::AppState> state,
                            StudioProxyOptions options = {});

}  // namespace tessara::routes::create
