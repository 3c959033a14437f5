/*
 * Builds the shared limiter on first call; a reported zero processors becomes one permit.
 */
#include "services/media/decode_limiter.h"

#include <thread>

namespace tessara::services {

DecodeLimiter& request_decode_limiter() {
  static DecodeLimiter limiter(std::thread::hardware_concurrency());
  return limiter;
}

}  // namespace tessara::services
