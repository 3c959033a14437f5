/*
 * Wraps POSIX descriptor calls so that failures surface as IoError, and hides short reads and
 * signal interruptions from callers. The read functions borrow the descriptor and never close it.
 */
#include "platform/file_io.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "core/app_error.h"

namespace tessara::platform {

IoError::IoError(int os_error) : std::runtime_error(core::os_error_text(os_error)), os_error_(os_error) {}
IoError::IoError(std::string message, int os_error) : std::runtime_error(std::move(message)), os_error_(os_error) {}

// Closes the held descriptor before taking the new one, so passing the descriptor already held
// would leave a closed number stored.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

UniqueFd open_read_only(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IoError(errno);
  return UniqueFd(fd);
}

struct stat stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw IoError(errno);
  return st;
}

std::size_t read_full(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw IoError(errno);
    }
    // End of file is not an error here; the caller detects it by a count below `n`.
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

void read_exact_at(int fd, void* buf, std::size_t n, std::uint64_t offset) {
  auto* p = static_cast<char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    // pread leaves the descriptor's own position alone. If 4 of 10 bytes arrive at offset 100, the
    // next call asks for 6 at 104.
    ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw IoError(errno);
    }
    if (r == 0) throw IoError(kUnexpectedEofText);
    done += static_cast<std::size_t>(r);
  }
}

std::string read_up_to(int fd, std::size_t limit) {
  std::string out;
  constexpr std::size_t kBlock = 64 * 1024;
  while (out.size() < limit) {
    // A limit of 100000 asks for 65536 bytes, then at most 34464 if the first block was full.
    std::size_t want = std::min(kBlock, limit - out.size());
    std::size_t old = out.size();
    out.resize(old + want);
    ssize_t r;
    do {
      r = ::read(fd, out.data() + old, want);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      int err = errno;
      throw IoError(err);
    }
    // Trims the block to what arrived, so no zero padding stays in the result.
    out.resize(old + static_cast<std::size_t>(r));
    if (r == 0) break;
  }
  return out;
}

}  // namespace tessara::platform
