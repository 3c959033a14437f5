#pragma once
// The reverse proxy behind "/remote": the desktop page keeps calling this server while it shows a
// remote server of the same kind, and each request goes on to that server's primary base URL, or
// to its fallback when the primary cannot be reached, with the stored bearer token. Answers are
// relayed as they arrive; the proxy's own failures are plain text. Studio WebSocket paths go to
// the creation WebSocket relay.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/creation_websocket.h"
#include "server/http_types.h"

namespace tessara::services {
class RemoteProxy;
}

namespace tessara::core {
struct AppState;
}

namespace tessara::server {

// The largest request body forwarded.
inline constexpr std::size_t kRemoteProxyBodyLimit = 100 * 1024 * 1024;

struct RemoteServerProxyOptions {
  std::chrono::milliseconds connect_timeout{5000};
  std::size_t body_limit = kRemoteProxyBodyLimit;
  // PEM bundle trusted for https upstreams; empty: the system's bundle.
  std::filesystem::path ca_file;
  CreationWebSocketOptions websocket;
};

// The handler nested at "/remote" (Request::mount_path is the path below it; raw body stream).
// Never fails: every outcome is an answer.
Service remote_server_proxy(std::shared_ptr<services::RemoteProxy> target, RemoteServerProxyOptions options = {});
Service remote_server_proxy(const std::shared_ptr<core::AppState>& state, RemoteServerProxyOptions options = {});

// The session id of a studio path ("/api/create/studio/{id}..." with an id of 1 to 128 letters,
// digits, '-' or '_'), or nullopt.
std::optional<std::string_view> studio_session_id(std::string_view path);

// `url` with the value of every "token=" query parameter replaced, for log lines.
std::string redact_token_params(std::string_view url);

}  // namespace tessara::server
