/*
 * Serves the bridge over a Unix socket that speaks newline-terminated JSON. The server coroutine
 * claims the socket path, then accepts peers in a loop, checking each one's process id, user and
 * controller admission before giving it a coroutine of its own. That coroutine reads a line, has
 * the bridge answer it on a blocking thread and writes the reply before taking the next line. Each
 * admission is paired with one release when the connection ends.
 */
#include "services/desktop/svp_manager_pipe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/app_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "platform/file_io.h"
#include "platform/single_instance.h"
#include "services/desktop/svp_manager_bridge.h"

namespace tessara::services {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Socket = asio::local::stream_protocol::socket;

namespace {

constexpr const char* kSvpManagerPipeTarget = "tessara_lib::svp_manager_bridge";
constexpr std::size_t kReadBuffer = 8 * 1024;

// True when a process accepts connections on `socket` right now. A connect that would wait (a
// full backlog) also means someone is there.
bool someone_listens(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The name must fit together with its terminating NUL, which comes from the zeroed structure. A
  // longer one counts as having no listener.
  if (socket.native().size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  // Non-blocking, so the probe returns at once even when the listener's backlog is full.
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
  return errno == EAGAIN || errno == EINPROGRESS;
}

// Listens on `socket`, replacing a stale socket. The failure text when it cannot.
std::optional<std::string> listen_on(asio::local::stream_protocol::acceptor& acceptor, const fs::path& socket) {
  // Unlike stat, lstat does not follow a symbolic link, so only a socket at this very path is ever
  // removed. Any other kind of file stays, and the bind below then fails.
  struct stat st {};
  if (::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    if (someone_listens(socket)) return core::os_error_text(EADDRINUSE);
    ::unlink(socket.c_str());
  }
  boost::system::error_code ec;
  acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(socket.native()), ec);
  if (ec) return core::os_error_text(ec.value());
  // Comes between bind and listen: connections are refused until listen, so the mode is already
  // owner-only when the first one can succeed.
  if (::chmod(socket.c_str(), 0600) != 0) return core::os_error_text(errno);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::os_error_text(ec.value());
  return std::nullopt;
}

// Holding the bridge by shared pointer keeps it alive as long as the connection. Failures inside
// the loop end only this connection and are logged at debug level.
asio::awaitable<void> serve_connection(std::shared_ptr<SvpManagerBridge> bridge, Socket socket, std::uint32_t pid) {
  std::optional<std::string> failure;
  try {
    std::string buffer;
    // Only a starting capacity; a longer line makes the string grow.
    buffer.reserve(kReadBuffer);
    for (bool open = true; open;) {
      auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n',
                                                     asio::as_tuple(asio::use_awaitable));
      std::string line;
      if (ec == asio::error::eof) {
        // A last line without its line end still counts.
        if (buffer.empty()) break;
        line = std::move(buffer);
        open = false;
      } else if (ec) {
        failure = ec.message();
        break;
      } else {
        // The read may bring in more than one line, and n counts up to and including the first
        // line end. With "[1]\n[2" buffered, n is 4: the line is "[1]", and "[2" stays for the
        // next round.
        line = buffer.substr(0, n - 1);
        buffer.erase(0, n);
      }
      // Accepts lines ended with "\r\n" as well.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!core::is_valid_utf8(line)) {
        failure = "stream did not contain valid UTF-8";
        break;
      }
      // A filter insertion copies the manager's script: file work, so off the io threads.
      auto job = [&bridge, &line] { return bridge->handle_request(line); };
      // The job refers to locals of this coroutine, which stay in place because it is suspended
      // here until the job is done.
      std::optional<std::string> reply = co_await core::run_blocking(job);
      if (!reply) continue;
      reply->push_back('\n');
      auto [wec, written] = co_await asio::async_write(socket, asio::buffer(*reply), asio::as_tuple(asio::use_awaitable));
      if (wec) {
        failure = wec.message();
        break;
      }
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Placed after the try block so that end of stream, a read or write error, bad text and an
  // exception all reach it. A skipped release would leave the process registered and shut out
  // every other controller.
  bridge->release_controller(pid);
  if (failure) core::log::debug(kSvpManagerPipeTarget, "[SVPManager] control connection closed: {}", *failure);
}

}  // namespace

fs::path svp_manager_socket_path() { return platform::runtime_socket_dir() / "mpvpipe"; }

bool svp_manager_peer_allowed(uid_t peer_uid) { return peer_uid == ::geteuid(); }

// Returns, after a warning, when the socket cannot be claimed or when accepting fails. A rejected
// peer only costs its own connection, since its socket closes as the loop moves on.
asio::awaitable<void> svp_manager_pipe_server(std::shared_ptr<SvpManagerBridge> bridge, fs::path socket) {
  auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::acceptor acceptor(executor);
  if (auto failure = listen_on(acceptor, socket)) {
    core::log::warn(kSvpManagerPipeTarget, "[SVPManager] bridge unavailable: {}", *failure);
    co_return;
  }
  for (;;) {
    auto [ec, peer] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      core::log::warn(kSvpManagerPipeTarget, "[SVPManager] bridge unavailable: {}", core::os_error_text(ec.value()));
      co_return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, not the peer. The process id can be 0 when the peer
    // lives in a PID namespace not visible from here, and the registry needs a real one.
    if (::getsockopt(peer.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
      core::log::warn(kSvpManagerPipeTarget, "[SVPManager] rejecting named-pipe connection without client PID");
      continue;
    }
    if (!svp_manager_peer_allowed(cred.uid)) {
      core::log::warn(kSvpManagerPipeTarget, "[SVPManager] rejecting connection of process {} run by another user", cred.pid);
      continue;
    }
    const auto pid = static_cast<std::uint32_t>(cred.pid);
    // The last check on purpose: once a peer is counted, nothing but the spawn follows, and
    // serve_connection does the matching release.
    if (!bridge->admit_controller(pid)) {
      core::log::warn(kSvpManagerPipeTarget, "[SVPManager] rejecting competing controller process {}", pid);
      continue;
    }
    // Detached, so the loop accepts again at once and one controller process can hold several
    // connections side by side.
    asio::co_spawn(executor, serve_connection(bridge, std::move(peer), pid), asio::detached);
  }
}

}  // namespace tessara::services
