#pragma once
// The studio page's WebSocket, relayed to the studio controller that serves it: the first
// candidate upstream that can be reached is connected before the browser's upgrade is accepted,
// so a failure reaches the browser as an HTTP status; then messages are copied both ways, on a
// thread of the connection's own, until either side ends.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server/http_types.h"

namespace tessara::server {

// Largest message read from the browser, and from the upstream; frames are at most the first.
inline constexpr std::size_t kBrowserMessageLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kUpstreamMessageLimit = 64 * 1024 * 1024;

struct CreationWebSocketOptions {
  // Covers resolution, TCP, TLS and the WebSocket handshake of one candidate together.
  std::chrono::milliseconds connect_timeout{15000};
  // PEM bundle trusted for "wss" upstreams; empty: the system's bundle.
  std::filesystem::path ca_file;
};

// Whether the request is a WebSocket opening handshake (HTTP/1.1 GET with Upgrade: websocket).
bool is_websocket_upgrade(const Request& req);

// Connects to the first candidate ("http://" and "https://" dialled as "ws://" and "wss://") and
// answers with the 101 acceptance, after which the relay runs on the upgraded connection; or with
// the failure: 502 empty (a candidate that is no URL, a token that is no header value, no
// candidates), 400 empty (a prefix that is no header value), the upstream's refusal status (empty
// body), or 502 "Creation connection unavailable" once every candidate failed to connect.
asio::awaitable<Response> connect_creation_websocket(const Request& upgrade, std::vector<std::string> candidates,
                                                     std::optional<std::string> prefix,
                                                     std::optional<std::string> token,
                                                     const CreationWebSocketOptions& options = {});

}  // namespace tessara::server
