/*
 * Passes the command line of a later start to the running instance over a Unix stream socket. A
 * start tries hand_off_to_running_instance first and listens only when that returns false, because
 * listen_for_instances unlinks whatever sits at the path. The arguments travel as NUL-terminated
 * strings, the sender's shutdown marks their end, and accept_hand_off answers with one byte once
 * it has split them.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tessara::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxHandOffBytes = 64 * 1024;
constexpr int kWaitMs = 5000;

// Makes (or checks) a private folder of ours.
void private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw IoError(errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw IoError(errno);
  // Because lstat does not follow links, a link under this name fails the directory test even when
  // it points to a folder of ours.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) throw IoError(EPERM);
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) throw IoError(errno);
}

std::optional<sockaddr_un> address_of(const fs::path& socket) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The comparison keeps one byte for the closing NUL, which the zeroed struct supplies: a
  // 108-byte sun_path takes at most 107 characters.
  if (socket.native().size() >= sizeof a.sun_path) return std::nullopt;
  std::memcpy(a.sun_path, socket.c_str(), socket.native().size());
  return a;
}

bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, kWaitMs);
  } while (rc < 0 && errno == EINTR);
  // A hang-up or socket error also counts as ready, so the caller's read has to tell data from end
  // of stream or failure.
  return rc > 0;
}

}  // namespace

fs::path runtime_socket_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') return fs::path(runtime);
  fs::path dir = fs::path("/tmp") / ("tessara-" + std::to_string(::getuid()));
  private_folder(dir);
  return dir;
}

fs::path private_runtime_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // runtime_socket_dir makes the same test, so this branch yields the private /tmp folder, not the
  // shared runtime folder.
  if (!runtime || *runtime != '/') return runtime_socket_dir();
  fs::path dir = fs::path(runtime) / "tessara";
  private_folder(dir);
  return dir;
}

fs::path instance_socket_path() { return private_runtime_dir() / "instance.sock"; }

bool hand_off_to_running_instance(const fs::path& socket, const std::vector<std::string>& args) {
  auto address = address_of(socket);
  if (!address) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0) return false;
  std::string message;
  // Ending every argument with a NUL keeps empty ones: "a" and "" become a, NUL, NUL, which the
  // receiver splits back into two arguments.
  for (const auto& a : args) message.append(a).push_back('\0');
  std::size_t sent = 0;
  while (sent < message.size()) {
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    ssize_t n = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  // The running instance answers one byte once it has the command line.
  char ack = 0;
  return wait_for(fd.get(), POLLIN) && ::read(fd.get(), &ack, 1) == 1;
}

UniqueFd listen_for_instances(const fs::path& socket) {
  auto address = address_of(socket);
  if (!address) throw IoError(ENAMETOOLONG);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) throw IoError(errno);
  // Only called after a hand-off found nobody listening: what is there is stale.
  ::unlink(socket.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0) throw IoError(errno);
  ::chmod(socket.c_str(), 0600);
  if (::listen(fd.get(), 8) != 0) throw IoError(errno);
  return fd;
}

std::optional<std::vector<std::string>> accept_hand_off(int listen_fd) {
  // The listening socket is non-blocking, so this returns at once when nobody waits. On Linux the
  // accepted socket does not inherit that flag, which is why wait_for precedes each read.
  UniqueFd peer(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!peer) return std::nullopt;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return std::nullopt;
  std::string message;
  char buf[4096];
  for (;;) {
    if (!wait_for(peer.get(), POLLIN)) return std::nullopt;
    ssize_t n = ::read(peer.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    message.append(buf, static_cast<std::size_t>(n));
    // Exactly 64 KiB still passes; the test follows the append, so the buffer can briefly exceed
    // the limit by up to one read.
    if (message.size() > kMaxHandOffBytes) return std::nullopt;
  }
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < message.size()) {
    std::size_t end = message.find('\0', start);
    // A last argument without its NUL is accepted as it stands.
    if (end == std::string::npos) end = message.size();
    args.emplace_back(message.substr(start, end - start));
    start = end + 1;
  }
  [[maybe_unused]] ssize_t acked = ::send(peer.get(), "1", 1, MSG_NOSIGNAL);
  return args;
}

}  // namespace tessara::platform
