/*
 * Each function hands out one function-local static mutex, constructed thread-safely on first use.
 */
#include "services/tagging/tag_locks.h"

namespace tessara::services {

std::mutex& tag_persistence_lock() {
  static std::mutex m;
  return m;
}

std::mutex& tag_count_refresh_lock() {
  static std::mutex m;
  return m;
}

}  // namespace tessara::services
