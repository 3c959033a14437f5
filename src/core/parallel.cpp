/*
 * Derives worker counts from the affinity mask, or from the hardware count if that call fails; an
 * unknown count of 0 becomes 1.
 */
#include "core/parallel.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tessara::core {

std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t directory_read_workers() { return std::min<std::size_t>(usable_cpus(), 8); }

}  // namespace tessara::core
