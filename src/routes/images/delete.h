#pragma once
// DELETE /api/images/{image_id}: removes the item from its directory's catalogue, with its files
// when `delete_file` is true.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"
#include "core/app_state.h"

namespace tessara::routes::images {

boost::asio::awaitable<server::Response> delete_image(std::shared_ptr<core::AppState> state, server::Request& req);

}  // namespace tessara::routes::images
