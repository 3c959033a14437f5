#pragma once
// The /api/share routes: share sessions that let other people watch one video in step with the
// host, their event stream, and the one-segment HLS stream over the item's file.
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"
#include "server/router.h"
#include "core/app_state.h"
#include "services/streaming/share_sessions.h"

namespace tessara::routes::share {

inline constexpr std::string_view kShareLogTarget = "tessara_lib::routes::share";

// Registers the routes on the "/api/share" group.
void register_share_routes(server::RouteGroup& group, std::shared_ptr<core::AppState> state);

// POST /create
boost::asio::awaitable<server::Response> create_share_session(std::shared_ptr<core::AppState> state,
                                                              server::Request& req);
// GET /network-info
boost::asio::awaitable<server::Response> share_network_info(std::shared_ptr<core::AppState> state,
                                                            server::Request& req);
// DELETE /{token}
boost::asio::awaitable<server::Response> delete_share_session(std::shared_ptr<core::AppState> state,
                                                              server::Request& req);
// POST /{token}/sync
boost::asio::awaitable<server::Response> sync_share_playback(std::shared_ptr<core::AppState> state,
                                                             server::Request& req);
// GET /{token}/info
boost::asio::awaitable<server::Response> share_session_info(std::shared_ptr<core::AppState> state,
                                                            server::Request& req);
// GET /{token}/events
boost::asio::awaitable<server::Response> share_event_stream(std::shared_ptr<core::AppState> state,
                                                            server::Request& req);
// GET /{token}/hls/playlist.m3u8
boost::asio::awaitable<server::Response> share_hls_playlist(std::shared_ptr<core::AppState> state,
                                                            server::Request& req);
// GET /{token}/hls/media
boost::asio::awaitable<server::Response> share_hls_media(std::shared_ptr<core::AppState> state,
                                                         server::Request& req);

namespace detail {
// The session's token from the path, or 404 "Share session '{}' not found".
services::ShareSessionInfo require_share_session(const core::AppState& state, const server::Request& req);
// As above, and the same 404 when the session's item lies in a folder the caller may not see now
// (a link outlives the folder's visibility only on this machine without the family lock).
boost::asio::awaitable<services::ShareSessionInfo> require_visible_share_session(std::shared_ptr<core::AppState> state,
                                                                                 const server::Request& req);
}

}  // namespace tessara::routes::share
