#pragma once
// GET /api/images (one page of the media list) and GET /api/images/folders (the folder view).
#include <cstddef>
#include <memory>
#include <string_view>

#include "core/admission.h"
#include "server/router.h"
#include "core/app_state.h"

namespace tessara::routes::images {

// A list request fans out over every directory database and holds one connection of each while
// it walks them; with more such requests at once than a directory pool has connections, they wait
// on each other's connections until the check-out time-out. So list requests are admitted: as many
// run at once as leave one connection of every directory pool to the single-item routes, more wait
// in arrival order, and beyond the queue a caller is answered at once with 503 and Retry-After.
inline constexpr std::size_t kListWaiting = 256;
inline constexpr std::string_view kListBusyText = "Too many image list requests at once; try again shortly";
inline constexpr std::string_view kListRetryAfterSeconds = "1";

struct ImageListRouteOptions {
  // Shared by the list requests; when unset, a fresh one: a directory pool's size less one running,
  // kListWaiting waiting.
  std::shared_ptr<core::AdmissionQueue> admission;
};

// Registers both routes on the "/api/images" group ("/" and "/folders").
void register_image_list_routes(server::RouteGroup& images, std::shared_ptr<core::AppState> state,
                                ImageListRouteOptions options = {});

boost::asio::awaitable<server::Response> list_images(std::shared_ptr<core::AppState> state, server::Request& req,
                                                     std::shared_ptr<core::AdmissionQueue> admission);
boost::asio::awaitable<server::Response> list_image_folders(std::shared_ptr<core::AppState> state, server::Request& req);

}  // namespace tessara::routes::images
