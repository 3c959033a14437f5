#pragma once
// Memory figures of this process or a child from /proc, for benchmarks that report resident growth.
#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace tessara::bench {

inline std::string proc_dir(pid_t pid) { return pid == 0 ? "/proc/self/" : "/proc/" + std::to_string(pid) + "/"; }

// A "Vm…" field of /proc/<pid>/status in KiB (`field` without the colon; pid 0 is this process); 0
// when absent.
inline std::uint64_t status_kib(const char* field, pid_t pid = 0) {
  std::ifstream in(proc_dir(pid) + "status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  return 0;
}

// Starts the peak (VmHWM) afresh from the current resident size.
inline void reset_peak_rss(pid_t pid = 0) { std::ofstream(proc_dir(pid) + "clear_refs") << "5"; }

}  // namespace tessara::bench
