#pragma once
// Exact adjustment previews: POST /api/images/{image_id}/preview-adjust renders one, GET and DELETE
// /api/images/{image_id}/preview serve and remove it.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"
#include "core/app_state.h"

namespace tessara::routes::images {

boost::asio::awaitable<server::Response> preview_image_adjustment(std::shared_ptr<core::AppState> state,
                                                                  server::Request& req);
boost::asio::awaitable<server::Response> get_adjustment_preview(std::shared_ptr<core::AppState> state,
                                                                server::Request& req);
boost::asio::awaitable<server::Response> delete_adjustment_preview(std::shared_ptr<core::AppState> state,
                                                                   server::Request& req);

}  // namespace tessara::routes::images
