#include "services/tasks/task_types.h"

namespace tessara::services {

std::int64_t default_retry_delay_seconds(std::int64_t attempts_before) {
  // Attempts stop at MAX_TASK_ATTEMPTS; the clamp only keeps the shift defined for stray counts.
  if (attempts_before < 0) attempts_before = 0;
  if (attempts_before > 30) attempts_before = 30;
  return std::int64_t{1} << attempts_before;
}

}  // namespace tessara::services
