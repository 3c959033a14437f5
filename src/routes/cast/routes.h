#pragma once
// Casting to Chromecast and DLNA devices through the cast add-on (a sidecar that discovers and
// drives the devices): the device list, play, control, stop, the status event stream, and the
// media route the devices fetch from without credentials. One cast at a time, recorded in the
// shared cast session.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "server/http_types.h"
#include "server/request_readers.h"
#include "server/router.h"
#include "core/app_state.h"
#include "services/media/media_tools.h"
#include "services/streaming/cast_session.h"

namespace tessara::routes::cast {

inline constexpr std::string_view kCastAddonId = "cast";
inline constexpr std::uint16_t kCastAddonPort = 18006;
inline constexpr std::string_view kLogTarget = "tessara_lib::routes::cast";
inline constexpr std::string_view kNotRunningText = "Cast addon is not running";

struct CastRouteOptions {
  // Status stream: a frame at once and then one per interval; ":" after `keep_alive` without one.
  std::chrono::milliseconds status_interval{2000};
  std::chrono::milliseconds keep_alive{15000};
  // Each ffprobe run of the direct-play test is killed after this long.
  std::chrono::milliseconds probe_timeout = services::kFfprobeTimeout;
  // The address cast devices reach this machine at.
  std::function<std::optional<std::string>()> lan_ip;
};

// Registers the six routes on the "/api/cast" group.
void register_cast_routes(server::RouteGroup& group, std::shared_ptr<core::AppState> state,
                          CastRouteOptions options = {});
// Registers GET /{media_id}/file/{filename} on the "/api/cast-media" group.
void register_cast_media_routes(server::RouteGroup& group, std::shared_ptr<core::AppState> state);

using State = std::shared_ptr<core::AppState>;
using Reply = boost::asio::awaitable<server::Response>;

// ---- the add-on client ---------------------------------------------------------------------------

// The add-on's answer: its status and its JSON, keys in the order the add-on sent them.
struct CastAddonAnswer {
  std::uint16_t status = 0;
  core::OrderedJson body;
  bool ok() const { return status >= 200 && status <= 299; }
};

// Whether the cast add-on is running now.
bool cast_addon_running(const core::AppState& state);
// The add-on's port: the add-on manager's configured port for it, else 18006.
std::uint16_t cast_addon_port(const core::AppState& state);
// A GET or a POST to "http://127.0.0.1:{port}{path}" through the shared client. Throws AppError:
// 503 "Failed to reach cast addon: {}", 500 "Invalid JSON from cast addon: {}". The status is not
// judged here.
boost::asio::awaitable<CastAddonAnswer> cast_addon_get(const core::AppState& state, std::string path);
boost::asio::awaitable<CastAddonAnswer> cast_addon_post(const core::AppState& state, std::string path,
                                                        core::Json body);

// Asks a running SVP add-on to stop all of its streams; failures are only logged.
boost::asio::awaitable<void> stop_svp_cast_stream(const core::AppState& state);
// Ends what a cast's media holds: its media id, its transcode and its SVP stream. Never fails.
boost::asio::awaitable<void> release_cast_media(const core::AppState& state, services::CastMedia media);

// ---- handlers -------------------------------------------------------------------------------------

Reply list_cast_devices(State state, server::Request& req);
Reply refresh_cast_devices(State state, server::Request& req);
Reply cast_play(State state, server::Request& req, const CastRouteOptions& options);
Reply cast_control(State state, server::Request& req);
Reply cast_stop(State state, server::Request& req);
Reply cast_status_stream(State state, server::Request& req, const CastRouteOptions& options);
Reply serve_cast_media(State state, server::Request& req);

struct PlayRequest {
  std::string device_id;
  std::string file_path;
  std::int64_t image_id = 0;
  std::optional<std::int64_t> directory_id;
  static constexpr auto schema() {
    return server::record("PlayRequest", server::field("device_id", &PlayRequest::device_id),
                          server::field("file_path", &PlayRequest::file_path),
                          server::field("image_id", &PlayRequest::image_id),
                          server::field("directory_id", &PlayRequest::directory_id));
  }
};

struct ControlRequest {
  std::string action;
  std::optional<core::Json> value;  // absent and null alike: no value
  static constexpr auto schema() {
    return server::record("ControlRequest", server::field("action", &ControlRequest::action),
                          server::field("value", &ControlRequest::value));
  }
};

// ---- pieces exposed for tests -----------------------------------------------------------------------

// One status frame's JSON (without the "data:" framing): a copy of the session, the add-on's live
// answer when it gave one, whether asking it failed, and whether it runs.
core::OrderedJson cast_status_frame(const services::CastState& session, const std::optional<core::OrderedJson>& live,
                                    bool live_failed, bool addon_running);
// Applies the add-on's live status to the session; answers the media to release when the cast ended.
std::optional<services::CastMedia> apply_live_status(services::CastState& session, const core::OrderedJson& live);
// The SVP stream URL on this server for the add-on's "/svp/stream/{id}/{file}" URL; nullopt when it
// does not have that form. `stream_id` receives the id.
std::optional<std::string> rewrite_svp_stream_url(std::string_view stream_url, std::string_view lan_address,
                                                  std::uint16_t port, std::string* stream_id);
// The body POSTed to the SVP add-on's "/svp/play" for a file and the stored "svp" section.
core::Json svp_play_body(const std::string& file_path, const core::Json& svp_settings);

}  // namespace tessara::routes::cast
