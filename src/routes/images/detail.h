#pragma once
// GET /api/images/{image_id}: the image detail object; each answer that read the row counts a view.
#include <memory>

#include "server/http_types.h"
#include "core/app_state.h"

namespace tessara::routes::images {

boost::asio::awaitable<server::Response> get_image_detail(std::shared_ptr<core::AppState> state,
                                                          server::Request& req);

}  // namespace tessara::routes::images
