#pragma once
// A network namespace of the test's own for the calling thread, with its loopback up: processes
// spawned from this thread while it lives inherit it, so a program can bind its fixed ports
// (8790, 18001...) without meeting anything else on the machine, and the thread's own sockets
// reach them. The thread returns to its former namespace when the object goes away.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tessara::testing {

class LoopbackNamespace {
 public:
  LoopbackNamespace() {
    former_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (former_ < 0) {
      error_ = std::string("cannot open the current namespace: ") + std::strerror(errno);
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      error_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
      error_ = std::string("reading the loopback flags: ") + std::strerror(errno);
    } else {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
      if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) error_ = std::string("loopback up: ") + std::strerror(errno);
    }
    if (fd >= 0) ::close(fd);
  }
  LoopbackNamespace(const LoopbackNamespace&) = delete;
  LoopbackNamespace& operator=(const LoopbackNamespace&) = delete;
  ~LoopbackNamespace() {
    if (entered_) ::setns(former_, CLONE_NEWNET);
    if (former_ >= 0) ::close(former_);
  }
  // Empty when the namespace is in place.
  const std::string& error() const { return error_; }

 private:
  int former_ = -1;
  bool entered_ = false;
  std::string error_;
};

}  // namespace tessara::testing
