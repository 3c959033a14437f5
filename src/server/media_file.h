#pragma once
// An item's current file through the one file responder (byte ranges, conditional requests), after
// its version check and availability test. Used by every route that hands out an item's file: the
// item route, shares and casting.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"
#include "core/app_state.h"
#include "services/library/file_tracker.h"
#include "services/library/item_locator.h"

namespace tessara::server {

// Target of the "[Media] ..." log lines (the item route's module, where they were first written).
inline constexpr std::string_view kMediaLogTarget = "tessara_lib::routes::images::single";

// The item's current file for `req`. Both ids are required; a given `file_hash` must equal the
// stored one. Errors are answered as {"detail"} and logged with "[Media] ..." warning lines, as are
// file-responder answers outside 2xx. A directory `visible` refuses answers "Directory not found",
// as a missing one does (shares and casting, which grant access by their own token, pass none).
boost::asio::awaitable<Response> serve_image_file(std::shared_ptr<core::AppState> state, std::int64_t image_id,
                                                  std::optional<std::int64_t> directory_id,
                                                  std::optional<std::string> library_id,
                                                  std::optional<std::string> file_hash, const Request& req,
                                                  services::MountRoots mounts = {},
                                                  services::DirectoryVisible visible = {});

}  // namespace tessara::server
