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
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/namespace_required.h"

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

// Two named network namespaces joined by a veth pair: "host" holds kHostAddress with a default
// route through "peer", which holds kPeerAddress. Needs root (CAP_NET_ADMIN); error() says why the
// set-up failed. Threads enter either side with Entered; every process they spawn meanwhile runs
// there. Nothing leaves the two namespaces, so a multicast search stays between them.
class NamespacePair {
 public:
  static constexpr const char* kHostAddress = "10.77.0.1";
  static constexpr const char* kPeerAddress = "10.77.0.2";

  NamespacePair() {
    const std::string tag = std::to_string(::getpid());
    host_ = "tessara-host-" + tag;
    peer_ = "tessara-peer-" + tag;
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", host_},
        {"ip", "netns", "add", peer_},
        {"ip", "link", "add", "veth-host-t", "netns", host_, "type", "veth", "peer", "name", "veth-peer-t", "netns",
         peer_},
        {"ip", "-n", host_, "link", "set", "lo", "up"},
        {"ip", "-n", peer_, "link", "set", "lo", "up"},
        {"ip", "-n", host_, "addr", "add", std::string(kHostAddress) + "/24", "dev", "veth-host-t"},
        {"ip", "-n", peer_, "addr", "add", std::string(kPeerAddress) + "/24", "dev", "veth-peer-t"},
        {"ip", "-n", host_, "link", "set", "veth-host-t", "up"},
        {"ip", "-n", peer_, "link", "set", "veth-peer-t", "up"},
        {"ip", "-n", host_, "route", "add", "default", "via", kPeerAddress},
        {"ip", "-n", peer_, "route", "add", "default", "via", kHostAddress},
    };
    for (const auto& argv : steps) {
      if (!run(argv)) return;
    }
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;
  ~NamespacePair() {
    if (!host_.empty()) run({"ip", "netns", "del", host_}, false);
    if (!peer_.empty()) run({"ip", "netns", "del", peer_}, false);
  }

  const std::string& error() const { return error_; }
  const std::string& host() const { return host_; }
  const std::string& peer() const { return peer_; }
  // Runs `ip` (or any command) and records the first failure.
  bool run(const std::vector<std::string>& argv, bool record = true) {
    platform::ProcessOptions o;
    o.argv = argv;
    o.timeout = std::chrono::seconds(120);
    try {
      auto r = platform::run_process(o);
      if (r.success()) return true;
      if (record && error_.empty()) error_ = argv[0] + " " + argv[1] + " " + argv[2] + ": " + r.stderr_text;
    } catch (const std::exception& e) {
      if (record && error_.empty()) error_ = e.what();
    }
    return false;
  }

  // The calling thread inside one of the namespaces until the object goes away.
  class Entered {
   public:
    explicit Entered(const std::string& name) {
      former_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      ok_ = former_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
      if (target >= 0) ::close(target);
    }
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    ~Entered() {
      if (ok_) ::setns(former_, CLONE_NEWNET);
      if (former_ >= 0) ::close(former_);
    }
    bool ok() const { return ok_; }

   private:
    int former_ = -1;
    bool ok_ = false;
  };

 private:
  std::string host_, peer_, error_;
};

}  // namespace tessara::testing
