#pragma once
// The local stream socket on which the interpolation manager talks to the bridge: one request line
// in, one reply line out, per connection. Only processes of this user are heard (the socket is
// 0600 and the peer's uid is checked), and one client process at a time controls the bridge.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

namespace tessara::services {

class SvpManagerBridge;

// The socket's place: "mpvpipe" in this user's runtime socket folder. Throws platform::IoError
// when that folder cannot be had.
std::filesystem::path svp_manager_socket_path();

// A peer may talk to the bridge only when it runs as our user.
bool svp_manager_peer_allowed(uid_t peer_uid);

// Serves the bridge on `socket` for the life of the process. A socket another live process serves
// (or any failure to listen or accept) ends the server with the warning
// "[SVPManager] bridge unavailable: {}"; a socket left behind by a dead process is replaced.
boost::asio::awaitable<void> svp_manager_pipe_server(std::shared_ptr<SvpManagerBridge> bridge,
                                                      std::filesystem::path socket);

}  // namespace tessara::services
