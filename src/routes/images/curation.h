#pragma once
// POST /api/images/{image_id}/curation-discard and /curation-restore: an item's files into the
// curation dumpster and back.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"
#include "core/app_state.h"

namespace tessara::routes::images {

boost::asio::awaitable<server::Response> discard_image(std::shared_ptr<core::AppState> state, server::Request& req);
boost::asio::awaitable<server::Response> restore_image(std::shared_ptr<core::AppState> state, server::Request& req);

}  // namespace tessara::routes::images
