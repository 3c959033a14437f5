#pragma once
// The narrow proxy from the web front end to a running add-on's own HTTP API: the method, three
// request headers and the body go to the sidecar; its status, two headers and whole body come back.
#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"
#include "core/app_state.h"

namespace tessara::routes::addons {

// The largest request body passed to an add-on.
inline constexpr std::size_t kAddonProxyBodyLimit = 10 * 1024 * 1024;

// ANY /{addon_id}/api/{*rest} (body read as a stream). Throws AppError: the creation guard's 401 or
// 403, 503 "Addon '{}' is not running or not found", 400 "Failed to read request body: {}", 503
// "Failed to reach addon '{}': {}", 500 "Failed to read response from addon '{}': {}". The creation
// add-on's controller paths answer callers on other machines with the host-only refusal.
boost::asio::awaitable<server::Response> addon_api_proxy(std::shared_ptr<core::AppState> state,
                                                         server::Request& req);

// Whether a path below the creation add-on's "api" segment changes its controller (interpreter,
// folders, setup, backend): such paths are served to loopback callers only.
bool is_creation_controller_path(std::string_view rest);

}  // namespace tessara::routes::addons
