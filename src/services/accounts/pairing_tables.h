#pragma once
// The tables of device pairing: one-time QR handshake nonces with the monotonic instants they were
// made at (their age must not follow changes of the wall clock), and desktop pairing sessions
// by id. Used only by the network and device-pairing routes.
#include <chrono>
#include <memory>
#include <string>

#include "core/concurrent_map.h"

namespace tessara::services {

struct DesktopPairingSession;

class HandshakeNonces : public core::ConcurrentMap<std::string, std::chrono::steady_clock::time_point> {};
class PairingSessions : public core::ConcurrentMap<std::string, std::shared_ptr<DesktopPairingSession>> {};

}  // namespace tessara::services
