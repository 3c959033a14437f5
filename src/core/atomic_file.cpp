#include "core/atomic_file.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "core/text.h"

namespace tessara::core {
namespace {

// An invalid-input error whose text is the message alone (no ": Invalid argument" suffix).
class InvalidInput : public std::system_error {
 public:
  explicit InvalidInput(std::string message)
      : std::system_error(std::make_error_code(std::errc::invalid_argument), message), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

[[noreturn]] void throw_errno(int err, const char* what) {
  throw std::system_error(err, std::generic_category(), what);
}

void write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "write");
    }
    if (n == 0) throw std::system_error(std::make_error_code(std::errc::io_error), "write made no progress");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void fsync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, "open folder");
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; the rename itself has happened.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) throw_errno(err, "fsync folder");
}

}  // namespace

void write_file_atomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  // A bare file name lives in the current folder; only the empty path and the root have no parent.
  if (target.empty() || !target.has_relative_path()) throw InvalidInput("path has no parent");
  std::filesystem::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  std::filesystem::create_directories(parent);

  std::string name = target.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "secret";
  const std::filesystem::path temp = parent / ("." + name + "." + uuid_v4() + ".tmp");

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw_errno(errno, "create temporary file");
  try {
    write_all(fd, bytes);
    if (::fsync(fd) != 0) throw_errno(errno, "fsync");
    if (::rename(temp.c_str(), target.c_str()) != 0) throw_errno(errno, "rename");
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  ::close(fd);
  fsync_dir(parent);
}

}  // namespace tessara::core
