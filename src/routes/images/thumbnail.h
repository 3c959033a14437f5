#pragma once
// GET /api/images/{image_id}/thumbnail: the item's WebP thumbnail, made on demand at 300 px when the
// import pass left none, and answered as immutable for a year (the hash in its name changes with
// the content).
#include <filesystem>
#include <memory>
#include <string>

#include "server/http_types.h"
#include "services/media/thumbnail_on_demand.h"
#include "core/app_state.h"

namespace tessara::routes::images {

// 200 with Content-Type, Content-Length, Accept-Ranges "bytes" and Cache-Control "public,
// max-age=31536000, immutable"; the whole file even for a Range request. NotFound "File not found"
// when nothing is at the path; Internal "IO error: {}" when it cannot be opened or measured. The
// file counts against `budget` (the request's file_budget) from its open on.
boost::asio::awaitable<server::Response> serve_immutable_webp(std::filesystem::path path, std::string content_type,
                                                              server::FileBudgetRef budget);

// A missing thumbnail is made through make_thumbnail_on_demand: one generation per thumbnail,
// under the shared decode limit.
boost::asio::awaitable<server::Response> get_image_thumbnail(std::shared_ptr<core::AppState> state,
                                                             server::Request& req,
                                                             services::OnDemandThumbnailOptions options = {});

}  // namespace tessara::routes::images
