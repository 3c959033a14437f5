#pragma once
// Stopping a child together with everything it started. Every child runs in its own process group
// (platform/process), so the tree is the group: SIGKILL to -pid, a forced kill with no grace period.
#include <sys/types.h>

namespace tessara::platform {

// Kills the process group led by `pid`, and `pid` itself should it have left its group. Returns
// once the signals are sent; every failure (no such group, already gone) is ignored. It does not
// reap: whoever holds the child's handle waits for it, so its status is never lost to a stray
// waitpid and the pid is never reused behind the handle's back.
void kill_process_tree(pid_t pid);

}  // namespace tessara::platform
