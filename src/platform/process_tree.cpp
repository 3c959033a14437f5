#include "platform/process_tree.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

namespace tessara::platform {

namespace {

// The parent of every process now listed in /proc.
std::multimap<pid_t, pid_t> children_by_parent() {
  std::multimap<pid_t, pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = std::fopen(path, "re");
    if (!f) continue;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so read past the last ')'.
    char buf[512];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* close = nullptr;
    for (const char* p = buf; *p; ++p)
      if (*p == ')') close = p;
    char state = 0;
    long ppid = 0;
    if (close && std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2 && ppid > 0)
      out.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

// Whether `pid`, a child of ours, has ended (and awaits its reaping); a process that is not our
// child counts as running.
bool ended_child(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Every process below `pid`, parents before their children. An ended process has none: its
// children went to another parent when it ended.
std::vector<pid_t> descendants_of(pid_t pid) {
  if (ended_child(pid)) return {};
  const auto children = children_by_parent();
  std::vector<pid_t> out;
  std::vector<pid_t> next{pid};
  while (!next.empty()) {
    const pid_t parent = next.back();
    next.pop_back();
    for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
      out.push_back(it->second);
      next.push_back(it->second);
    }
  }
  return out;
}

}  // namespace

void kill_process_tree(pid_t pid) {
  // pid 0 or negative would signal our own group or every process we may signal.
  if (pid <= 0) return;
  // The group holds still while the tree is read, so nothing in it starts more meanwhile.
  ::kill(-pid, SIGSTOP);
  ::kill(pid, SIGSTOP);
  const pid_t own_group = ::getpgrp();
  for (const pid_t d : descendants_of(pid)) {
    // A descendant that leads a group (or session) of its own takes that group along; one that
    // merely joined some other group goes alone.
    if (::getpgid(d) == d && d != own_group) ::kill(-d, SIGKILL);
    ::kill(d, SIGKILL);
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace tessara::platform
