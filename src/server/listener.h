#pragma once
// The HTTP listener: binds 127.0.0.1 (or 0.0.0.0 when settings.json enables the local network) at
// the port, builds the router, marks the server ready and serves connections until the process
// ends. Each connection speaks HTTP/1.1 or, after the client's preface, HTTP/2 (h2c).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>

#include <boost/asio/any_io_executor.hpp>

#include "server/build_router.h"
#include "server/connection_options.h"

namespace tessara::server {

struct ServerConfig {
  std::uint16_t port = 8790;
  // Set to true once the listener listens; never set back.
  std::shared_ptr<std::atomic<bool>> server_ready;
  // Also names the data directory whose settings.json decides the bind address.
  RouterConfig router;
  // Read deadlines and per-peer limits of every connection.
  ConnectionOptions connection;
  // Test seam: the peer address a connection's requests carry, from the real one.
  std::function<PeerAddress(const PeerAddress&)> peer_override;
  // Test seam: told the bound port (useful with port 0) just before server_ready is set.
  std::function<void(std::uint16_t)> on_listening;
  // Test seam: told of every accept that failed, before the listener pauses.
  std::function<void()> on_accept_failed;
};

// A failure to set the listener up; what() is the system's text with its code.
class ServeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether settings.json in `data_dir` has network.local_network_enabled set to JSON true. Read anew
// on every call; any failure on the way gives false.
bool read_local_network_enabled(const std::filesystem::path& data_dir);

// Raises the soft limit on open descriptors to the hard limit (many concurrent connections and
// files). Returns the soft limit in force afterwards; leaves it as it was when it cannot be raised.
std::uint64_t raise_open_file_limit();

// Runs the listener. Returns only by throwing ServeError when it cannot bind or listen.
asio::awaitable<void> serve_http(ServerConfig config);

// Spawns serve_http detached on `ex`; a failure is logged as one error line (target "tessara_lib").
// The future is ready once the listener listens, or holds the ServeError when it could not bind or
// listen; a caller that does not need to know may drop it.
std::future<void> spawn_serve_http(const asio::any_io_executor& ex, ServerConfig config);

}  // namespace tessara::server
