#include "core/atomic_file.h"
#include "core/atomic_file_steps.h"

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

// 0 when every byte went out, else the errno.
int write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// 0 when the folder is synced or cannot be synced by its file system, else the errno.
int fsync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; the rename itself has happened.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return err;
  return 0;
}

std::filesystem::path parent_of(const std::filesystem::path& target) {
  std::filesystem::path parent = target.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

std::optional<AtomicWriteFailure> write_file_atomic_steps(const std::filesystem::path& target, std::string_view bytes,
                                                          mode_t mode, const RenameFn& rename) {
  const std::filesystem::path parent = parent_of(target);
  std::string name = target.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "secret";
  const std::filesystem::path temp = parent / ("." + name + "." + uuid_v4() + ".tmp");

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return AtomicWriteFailure{AtomicWriteStep::Create, errno};
  auto fail = [&](AtomicWriteStep step, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return AtomicWriteFailure{step, err};
  };
  if (int err = write_all(fd, bytes)) return fail(AtomicWriteStep::Write, err);
  if (::fsync(fd) != 0) return fail(AtomicWriteStep::Sync, errno);
  const int renamed = rename ? rename(temp.c_str(), target.c_str()) : ::rename(temp.c_str(), target.c_str());
  if (renamed != 0) return fail(AtomicWriteStep::Commit, errno ? errno : EIO);
  ::close(fd);
  if (int err = fsync_dir(parent)) return AtomicWriteFailure{AtomicWriteStep::SyncFolder, err};
  return std::nullopt;
}

void write_file_atomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  // A bare file name lives in the current folder; only the empty path and the root have no parent.
  if (target.empty() || !target.has_relative_path()) throw InvalidInput("path has no parent");
  std::filesystem::create_directories(parent_of(target));
  auto failure = write_file_atomic_steps(target, bytes, mode);
  if (!failure) return;
  static constexpr const char* kWhat[] = {"create temporary file", "write", "fsync", "rename", "fsync folder"};
  throw_errno(failure->error, kWhat[static_cast<int>(failure->step)]);
}

}  // namespace tessara::core
