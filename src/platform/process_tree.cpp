#include "platform/process_tree.h"

#include <csignal>

namespace tessara::platform {

void kill_process_tree(pid_t pid) {
  // pid 0 or negative would signal our own group or every process we may signal.
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace tessara::platform
