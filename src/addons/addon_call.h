#pragma once
// One JSON request to a running add-on's sidecar through the shared HTTP client, with one mapping
// of every way it can fail onto the API's errors.
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app_error.h"
#include "core/json.h"
#include "core/app_state.h"

namespace tessara::addons {

// POSTs `body` to the add-on's base URL (trailing "/" removed) followed by `path` and answers the
// sidecar's JSON. Throws AppError: 503 when the add-on has no base URL or cannot be reached, 500
// when the answer is not JSON, Upstream with the sidecar's status and "detail" otherwise. With a
// `stream_prefix`, a "stream_url" of three or more pieces is turned into the server's own stream
// route "/api/settings/<prefix>/stream/<id>/<file>".
boost::asio::awaitable<core::Json> post_addon_json(const core::AppState& state, std::string_view addon_id,
                                                   std::string_view path, const core::Json& body,
                                                   std::optional<std::string_view> stream_prefix = std::nullopt);

// The error a sidecar's answer outside 200..299 becomes (its status, its "detail" text).
core::AppError sidecar_error(std::uint16_t status, const core::Json& body);
// The "stream_url" rewrite applied to a successful answer; other bodies are returned unchanged.
core::Json rewrite_stream_url(core::Json body, std::string_view prefix);

}  // namespace tessara::addons
