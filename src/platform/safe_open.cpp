/*
 * Turns a path, or a name inside an open directory, into a descriptor only when the opened object
 * matches a stat the caller took earlier. The caller gets that stat from one of the lstat
 * functions and passes it to an open function, which retries on EINTR and leaves the verdict to
 * finish. ELOOP and a swapped object come back as result values, other errors as IoError.
 */
#include "platform/safe_open.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace tessara::platform {
namespace {

NoFollowOpen finish(int fd, const struct stat& expected) {
  NoFollowOpen out;
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) {
      out.result = NoFollowResult::SymbolicLink;
      return out;
    }
    throw IoError(err);
  }
  // Ownership is taken before stat_fd, so the descriptor is closed even if that call throws.
  out.fd = UniqueFd(fd);
  out.st = stat_fd(fd);
  // Inode numbers are unique only within one device, so both fields must match.
  if (out.st.st_dev != expected.st_dev || out.st.st_ino != expected.st_ino) {
    out.fd.reset();
    out.result = NoFollowResult::Replaced;
  }
  return out;
}

int open_flags(bool directory) {
  return O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (directory ? O_DIRECTORY : 0);
}

}  // namespace

std::optional<struct stat> lstat_path(const std::filesystem::path& path, int& err) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    err = errno;
    return std::nullopt;
  }
  err = 0;
  return st;
}

std::optional<struct stat> lstat_at(int dir_fd, const std::string& name, int& err) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
    return std::nullopt;
  }
  err = 0;
  return st;
}

NoFollowOpen open_no_follow(const std::filesystem::path& path, const struct stat& expected, bool directory) {
  int fd;
  do {
    fd = ::open(path.c_str(), open_flags(directory));
  } while (fd < 0 && errno == EINTR);
  return finish(fd, expected);
}

NoFollowOpen open_at_no_follow(int dir_fd, const std::string& name, const struct stat& expected) {
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), open_flags(false));
  } while (fd < 0 && errno == EINTR);
  return finish(fd, expected);
}

}  // namespace tessara::platform
