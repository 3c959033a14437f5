#pragma once
// This process's memory figures from /proc, for benchmarks that report resident growth.
#include <cstdint>
#include <fstream>
#include <string>

namespace tessara::bench {

// A "Vm…" field of /proc/self/status in KiB (`field` without the colon); 0 when absent.
inline std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  return 0;
}

// Starts the peak (VmHWM) afresh from the current resident size.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace tessara::bench
