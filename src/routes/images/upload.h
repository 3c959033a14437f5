#pragma once
// POST /api/images/upload: one media file as multipart/form-data (parts `file`, `directory_id`,
// `auto_tag`), stored in a watched folder of the primary library and imported there.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"
#include "core/app_state.h"

namespace tessara::routes::images {

boost::asio::awaitable<server::Response> upload_image(std::shared_ptr<core::AppState> state, server::Request& req);

}  // namespace tessara::routes::images
