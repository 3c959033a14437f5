/*
 * Takes a non-blocking exclusive flock on a file and returns the open descriptor that carries it.
 */
#include "platform/folder_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>

namespace tessara::platform {

std::optional<UniqueFd> try_lock_file(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw IoError(errno);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EWOULDBLOCK) return std::nullopt;
    // A call interrupted by a signal is tried again; other errors throw.
    if (errno != EINTR) throw IoError(errno);
  }
}

}  // namespace tessara::platform
