#pragma once
// The two process-wide locks around automatic tags. Whoever needs both takes
// tag_persistence_lock first and tag_count_refresh_lock second.
#include <mutex>

namespace tessara::services {

// Serialises every replacement of an image's automatic tags (and its count refresh).
std::mutex& tag_persistence_lock();
// Serialises every post-count refresh.
std::mutex& tag_count_refresh_lock();

}  // namespace tessara::services
