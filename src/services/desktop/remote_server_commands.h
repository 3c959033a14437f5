#pragma once
// The desktop window's remote-server commands: probing a remote server's API root, redeeming a
// connection QR code's nonce there, and choosing the upstream of the /remote proxy. The requests
// use a client of their own per call, bounded to 5 seconds in all; what the remote server does is
// reported inside the reply, never as a failure of the call.
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include "core/json.h"

namespace tessara::services {

class RemoteProxy;

struct RemoteCommandOptions {
  // The whole exchange, from connecting until the answer (the handshake: its body) is in.
  std::chrono::milliseconds total_timeout{5000};
};

// {"success", "error" (only on failure), "networkFailure"}. Throws std::runtime_error with the
// client's text only when no HTTP client can be made.
boost::asio::awaitable<core::OrderedJson> test_remote_server(std::string url, std::optional<std::string> username,
                                                                  std::optional<std::string> password,
                                                                  std::optional<std::string> token,
                                                                  RemoteCommandOptions options = {});

// {"success", "token", "error", "serverId", "serverName"}, each after "success" only when it has a
// value. Throws std::runtime_error only when no HTTP client can be made.
boost::asio::awaitable<core::OrderedJson> verify_remote_handshake(std::string url, std::string nonce,
                                                                       RemoteCommandOptions options = {});

// Sets, clears or (with `expected_url`) conditionally re-points the fallback of the /remote target.
// Requests already under way keep the target they copied.
boost::asio::awaitable<void> set_remote_proxy(RemoteProxy& proxy, std::optional<std::string> url,
                                              std::optional<std::string> fallback_url,
                                              std::optional<std::string> token,
                                              std::optional<std::string> expected_url);

}  // namespace tessara::services
