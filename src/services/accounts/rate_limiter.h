#pragma once
// Attempts per key (login, pairing, ...). The limiter holds no limits: each check names its own
// maximum and window.
#include <chrono>
#include <string>
#include <vector>

#include "core/concurrent_map.h"

namespace tessara::services {

class RateLimiter : public core::ConcurrentMap<std::string, std::vector<std::chrono::steady_clock::time_point>> {};

}  // namespace tessara::services
