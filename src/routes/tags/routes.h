#pragma once
// The /api/tags routes: the tag list, suggestions, one tag, its category, and the overview.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"
#include "server/router.h"
#include "core/app_state.h"

namespace tessara::routes::tags {

// Registers the routes on the "/api/tags" group.
void register_tag_routes(server::RouteGroup& tags, std::shared_ptr<core::AppState> state);

// GET /
boost::asio::awaitable<server::Response> list_tags(std::shared_ptr<core::AppState> state, server::Request& req);
// GET /autocomplete
boost::asio::awaitable<server::Response> autocomplete_tags(std::shared_ptr<core::AppState> state, server::Request& req);
// GET /{tag_name}
boost::asio::awaitable<server::Response> get_tag(std::shared_ptr<core::AppState> state, server::Request& req);
// PATCH /{tag_name}/category
boost::asio::awaitable<server::Response> update_tag_category(std::shared_ptr<core::AppState> state,
                                                             server::Request& req);
// GET /stats/overview
boost::asio::awaitable<server::Response> tag_stats_overview(std::shared_ptr<core::AppState> state,
                                                            server::Request& req);

}  // namespace tessara::routes::tags
