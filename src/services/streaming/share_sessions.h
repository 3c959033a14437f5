#pragma once
// Sharing by link: share token -> session. Each session carries its own event channel; sessions
// are made by the sharing routes.
#include <memory>
#include <string>

#include "core/concurrent_map.h"

namespace tessara::services {

struct ShareSession;

class ShareSessions : public core::ConcurrentMap<std::string, std::shared_ptr<ShareSession>> {};

}  // namespace tessara::services
