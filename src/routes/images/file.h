#pragma once
// GET /api/images/{image_id}/file: an item's current file through the one file responder (byte
// ranges, conditional requests), after its version check and availability test.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "routes/images/single.h"
#include "server/http_types.h"
#include "server/state.h"

namespace tessara::routes::images {

// The item's current file for `req`. Both ids are required; a given `file_hash` must equal the
// stored one. Errors are answered as {"detail"} and logged with "[Media] ..." warning lines, as are
// file-responder answers outside 2xx. Also used by the share routes.
boost::asio::awaitable<server::Response> serve_image_file(std::shared_ptr<server::AppState> state,
                                                          std::int64_t image_id,
                                                          std::optional<std::int64_t> directory_id,
                                                          std::optional<std::string> library_id,
                                                          std::optional<std::string> file_hash,
                                                          const server::Request& req,
                                                          services::MountRoots mounts = {});

boost::asio::awaitable<server::Response> get_image_file(std::shared_ptr<server::AppState> state, server::Request& req,
                                                        services::MountRoots mounts);

}  // namespace tessara::routes::images
