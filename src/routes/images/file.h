#pragma once
// GET /api/images/{image_id}/file: an item's current file (see server/media_file.h).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "routes/images/single.h"
#include "server/http_types.h"
#include "core/app_state.h"

namespace tessara::routes::images {

boost::asio::awaitable<server::Response> get_image_file(std::shared_ptr<core::AppState> state, server::Request& req,
                                                        services::MountRoots mounts);

}  // namespace tessara::routes::images
