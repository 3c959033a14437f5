#pragma once
// The transcoding routes under /api/settings: play a library video as HLS at a quality preset,
// stop every transcode, serve a running transcode's playlist and segments, and the audio gain a
// client should apply when it plays a loud file directly.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"
#include "server/request_readers.h"
#include "server/router.h"
#include "core/app_state.h"
#include "services/streaming/transcode_args.h"

namespace tessara::routes::transcode {

struct TranscodePlayRequest {
  std::string file_path;
  double start_position = 0;
  std::optional<std::string> quality_preset;
  bool force_cfr = true;

  static constexpr auto schema() {
    return server::record("TranscodePlayRequest", server::field("file_path", &TranscodePlayRequest::file_path),
                          server::field_or_default("start_position", &TranscodePlayRequest::start_position),
                          server::field_or_default("quality_preset", &TranscodePlayRequest::quality_preset),
                          server::field_or_default("force_cfr", &TranscodePlayRequest::force_cfr));
  }
};

// The transcoder's settings for a preset (exact, case-sensitive); unknown or none: its defaults.
services::TranscodeOptions preset_options(const std::optional<std::string>& preset);
// Only the names a transcode writes: "playlist.m3u8", "init.<ext>", "segment_<n>.ts" or ".m4s".
bool is_hls_file_name(std::string_view name);
// The Content-Type of a served file by the end of its name (case-sensitive).
std::string_view hls_content_type(std::string_view name);

// Registers the routes on the "/api/settings" group.
void register_transcode_routes(server::RouteGroup& settings, std::shared_ptr<core::AppState> state);

// POST /transcode/play
boost::asio::awaitable<server::Response> transcode_play(std::shared_ptr<core::AppState> state, server::Request& req);
// POST /transcode/stop
boost::asio::awaitable<server::Response> transcode_stop(std::shared_ptr<core::AppState> state, server::Request& req);
// GET /transcode/stream/{stream_id}/{filename}
boost::asio::awaitable<server::Response> transcode_stream_file(std::shared_ptr<core::AppState> state,
                                                               server::Request& req);
// POST /audio-gain
boost::asio::awaitable<server::Response> audio_gain(std::shared_ptr<core::AppState> state, server::Request& req);

}  // namespace tessara::routes::transcode
