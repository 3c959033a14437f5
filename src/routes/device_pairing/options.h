#pragma once
// What the desktop pairing routes ask of time and of the machine; tests replace them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/text.h"
#include "core/time.h"

namespace tessara::routes::device_pairing {

struct PairingRouteOptions {
  // Session lifetimes follow the monotonic clock; the expiries shown to pages the wall clock.
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<std::int64_t()> unix_now = [] { return core::unix_seconds_now(); };
  // This machine's LAN address, advertised as a callback when local-network access is on.
  std::function<std::optional<std::string>()> lan_ip = [] { return core::lan_ip(); };
};

}  // namespace tessara::routes::device_pairing
