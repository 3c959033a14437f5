#pragma once
// POST /api/images/{image_id}/adjust: brightness, contrast and gamma written into the file.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"
#include "core/app_state.h"

namespace tessara::routes::images {

boost::asio::awaitable<server::Response> adjust_image(std::shared_ptr<core::AppState> state, server::Request& req);

}  // namespace tessara::routes::images
