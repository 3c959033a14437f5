#pragma once
// The /api/watch-history routes: how far each video was played, saved by the player, read to
// resume, deleted, and listed for the continue-watching row.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"
#include "server/router.h"
#include "core/app_state.h"

namespace tessara::routes::watch_history {

// Registers the routes on the "/api/watch-history" group.
void register_watch_history_routes(server::RouteGroup& group, std::shared_ptr<core::AppState> state);

// GET /continue-watching
boost::asio::awaitable<server::Response> continue_watching(std::shared_ptr<core::AppState> state,
                                                           server::Request& req);
// GET /{image_id}
boost::asio::awaitable<server::Response> get_watch_position(std::shared_ptr<core::AppState> state,
                                                            server::Request& req);
// POST /{image_id}
boost::asio::awaitable<server::Response> save_watch_position(std::shared_ptr<core::AppState> state,
                                                             server::Request& req);
// DELETE /{image_id}
boost::asio::awaitable<server::Response> delete_watch_entry(std::shared_ptr<core::AppState> state,
                                                            server::Request& req);
// DELETE /
boost::asio::awaitable<server::Response> clear_watch_history(std::shared_ptr<core::AppState> state,
                                                             server::Request& req);

}  // namespace tessara::routes::watch_history
