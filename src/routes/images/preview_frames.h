#pragma once
// A video's eight preview frames: GET /{image_id}/preview-frames lists their addresses once they
// are made (starting a generation in the background when they are not), GET
// /{image_id}/preview-frame/{frame_index} sends one of them, immutable for a year.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"
#include "core/app_state.h"
#include "services/media/video_preview.h"

namespace tessara::routes::images {

boost::asio::awaitable<server::Response> get_preview_frames(std::shared_ptr<core::AppState> state,
                                                            server::Request& req, services::PreviewOptions options);
boost::asio::awaitable<server::Response> get_preview_frame(std::shared_ptr<core::AppState> state,
                                                           server::Request& req);

}  // namespace tessara::routes::images
