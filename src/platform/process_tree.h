#pragma once
// Stopping a child together with everything it started: a forced kill with no grace period. Every
// child runs in its own process group (platform/process), and so does all it starts, except what
// moves to a group or session of its own (a backend an add-on runs as a session of its own, so
// that it can stop it with its workers): those groups are ended too.
#include <sys/types.h>

namespace tessara::platform {

// Kills the process group led by `pid`, `pid` itself should it have left its group, and every
// descendant of `pid` with the group it leads (while `pid` runs: an ended process's children have
// gone to another parent and are reached only through its group). Returns once the signals are sent; every failure
// (no such group, already gone) is ignored. It does not reap: whoever holds the child's handle
// waits for it, so its status is never lost to a stray waitpid and the pid is never reused behind
// the handle's back.
void kill_process_tree(pid_t pid);

}  // namespace tessara::platform
