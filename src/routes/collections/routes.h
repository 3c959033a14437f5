#pragma once
// The /api/collections routes: list, create and show collections, and change them and their members.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"
#include "server/router.h"
#include "core/app_state.h"

namespace tessara::routes::collections {

// Registers the routes on the "/api/collections" group.
void register_collection_routes(server::RouteGroup& collections, std::shared_ptr<core::AppState> state);

// GET /
boost::asio::awaitable<server::Response> list_collections(std::shared_ptr<core::AppState> state, server::Request& req);
// POST /
boost::asio::awaitable<server::Response> create_collection(std::shared_ptr<core::AppState> state, server::Request& req);
// GET /{collection_id}
boost::asio::awaitable<server::Response> get_collection(std::shared_ptr<core::AppState> state, server::Request& req);
// PATCH /{collection_id}
boost::asio::awaitable<server::Response> update_collection(std::shared_ptr<core::AppState> state, server::Request& req);
// DELETE /{collection_id}
boost::asio::awaitable<server::Response> delete_collection(std::shared_ptr<core::AppState> state, server::Request& req);
// POST /{collection_id}/items
boost::asio::awaitable<server::Response> add_collection_items(std::shared_ptr<core::AppState> state,
                                                              server::Request& req);
// DELETE /{collection_id}/items
boost::asio::awaitable<server::Response> remove_collection_items(std::shared_ptr<core::AppState> state,
                                                                 server::Request& req);
// PATCH /{collection_id}/items/reorder
boost::asio::awaitable<server::Response> reorder_collection_items(std::shared_ptr<core::AppState> state,
                                                                  server::Request& req);

}  // namespace tessara::routes::collections
