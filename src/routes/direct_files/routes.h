#pragma once
// The /api/direct-files route: the one direct media file the desktop window shows, served under
// its token through the shared file responder (ranges and conditional requests included).
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"
#include "server/router.h"
#include "core/app_state.h"

namespace tessara::routes::direct_files {

// Registers the route on the "/api/direct-files" group.
void register_direct_file_routes(server::RouteGroup& group, std::shared_ptr<core::AppState> state);

// GET /{token}: 404 {"detail":"Direct media file is no longer available"} for a token not served.
boost::asio::awaitable<server::Response> serve_direct_file(std::shared_ptr<core::AppState> state,
                                                           server::Request& req);

}  // namespace tessara::routes::direct_files
