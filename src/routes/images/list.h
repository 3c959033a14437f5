#pragma once
// GET /api/images (one page of the media list) and GET /api/images/folders (the folder view).
#include <memory>

#include "server/router.h"
#include "server/state.h"

namespace tessara::routes::images {

// Registers both routes on the "/api/images" group ("/" and "/folders").
void register_image_list_routes(server::RouteGroup& images, std::shared_ptr<server::AppState> state);

boost::asio::awaitable<server::Response> list_images(std::shared_ptr<server::AppState> state, server::Request& req);
boost::asio::awaitable<server::Response> list_image_folders(std::shared_ptr<server::AppState> state, server::Request& req);

}  // namespace tessara::routes::images
