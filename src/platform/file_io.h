#pragma once
// Low-level file reading on descriptors: an owning descriptor, the I/O error carried as the
// system's text ("... (os error N)"), and exact or bounded reads.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

namespace tessara::platform {

// An I/O failure. `what()` is the text shown to users and stored in outcomes: for an OS error
// "{strerror} (os error N)", otherwise a fixed text such as "failed to fill whole buffer".
class IoError : public std::runtime_error {
 public:
  explicit IoError(int os_error);
  IoError(std::string message, int os_error = 0);
  // The errno behind the error, 0 when it did not come from the system.
  int os_error() const { return os_error_; }

 private:
  int os_error_;
};

// The text of a read that reached the end of the file before the buffer was full.
inline constexpr const char* kUnexpectedEofText = "failed to fill whole buffer";

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens a file read-only (following links). Throws IoError.
UniqueFd open_read_only(const std::filesystem::path& path);
// fstat of an open descriptor. Throws IoError.
struct stat stat_fd(int fd);

// Reads until `n` bytes or the end of the file; returns the count read. Throws IoError on a failed read.
std::size_t read_full(int fd, void* buf, std::size_t n);
// Reads exactly `n` bytes at `offset`; an early end throws IoError(kUnexpectedEofText).
void read_exact_at(int fd, void* buf, std::size_t n, std::uint64_t offset);
// Reads from the current position to the end of the file, at most `limit` bytes. Throws IoError.
std::string read_up_to(int fd, std::size_t limit);

}  // namespace tessara::platform
