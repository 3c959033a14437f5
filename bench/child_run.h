#pragma once
// Macro benchmarks run each side in child processes of their own, so that wall time, CPU time and
// peak resident memory belong to that side alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

namespace tessara::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct ChildRun {
  double wall = 0;
  long peak_kib = 0;  // the largest child's peak resident size
  double cpu = 0;     // user + system seconds of all children
};

// Starts every command at once (argv[0] looked up in PATH), with `extra_env` ("NAME=value") on top
// of this process's environment, and waits for all. A command that cannot start or fails ends the
// benchmark.
inline ChildRun run_all(const std::vector<std::vector<std::string>>& commands,
                        const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& v : extra_env) env_text.push_back(v);
  std::vector<char*> envp;
  for (auto& v : env_text) envp.push_back(v.data());
  envp.push_back(nullptr);

  ChildRun r;
  const auto start = Clock::now();
  std::vector<pid_t> pids;
  for (const auto& cmd : commands) {
    std::vector<char*> args;
    for (const auto& a : cmd) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) {
      std::fprintf(stderr, "cannot start %s\n", args[0]);
      std::exit(1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    struct rusage ru {};
    if (wait4(pid, &status, 0, &ru) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "a child failed\n");
      std::exit(1);
    }
    r.peak_kib = std::max(r.peak_kib, ru.ru_maxrss);
    r.cpu += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  r.wall = seconds_since(start);
  return r;
}

// Runs `commands` one after another as one measured side: wall and CPU add up, the peak is the
// largest.
inline ChildRun run_in_turn(const std::vector<std::vector<std::string>>& commands) {
  ChildRun total;
  for (const auto& c : commands) {
    const ChildRun one = run_all({c});
    total.wall += one.wall;
    total.cpu += one.cpu;
    total.peak_kib = std::max(total.peak_kib, one.peak_kib);
  }
  return total;
}

}  // namespace tessara::bench
