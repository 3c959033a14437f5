#pragma once
// A process without a free file descriptor (or with only `spare` of them), for as long as the
// object lives: the soft limit is lowered (so that taking what is left stays cheap) and every
// descriptor under it is taken. The limit and the descriptors are given back on destruction.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <vector>

namespace tessara::testing {

class NoFreeDescriptors {
 public:
  explicit NoFreeDescriptors(std::size_t spare = 0) {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    rlimit lowered = before_;
    lowered.rlim_cur = std::min<rlim_t>(before_.rlim_cur, 1024);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        stopped_by_ = errno;
        break;
      }
      fds_.push_back(fd);
    }
    for (; spare > 0 && !fds_.empty(); --spare) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }
  ~NoFreeDescriptors() {
    for (const int fd : fds_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before_);
  }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

  // The errno that ended the taking: EMFILE when the process has none left.
  int stopped_by() const { return stopped_by_; }

 private:
  rlimit before_{};
  std::vector<int> fds_;
  int stopped_by_ = 0;
};

}  // namespace tessara::testing
