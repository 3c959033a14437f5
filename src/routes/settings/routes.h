#pragma once
// The /api/settings routes: the whole settings tree, the video playback section with its desktop
// player migration, saved searches, family mode with its PIN lock, and the add-on sections
// (frame interpolation, subtitles, cast, auto-tagger, age detection). Every change of
// settings.json is one read-change-write under the settings lock.
#include <chrono>
#include <filesystem>
#include <cstdint>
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
#include "services/accounts/pin_attempts.h"
#include "routes/settings/svp_sessions.h"
#include "routes/settings/svp_transitions.h"
#include "services/media/media_tools.h"

namespace tessara::routes::settings {

struct SettingsRouteOptions {
  // Wrong-PIN counts per address; the process-wide table unless a test brings its own clock.
  std::shared_ptr<services::PinAttempts> pin_attempts = services::PinAttempts::process_wide();
  // How long one ffprobe run of the media-fact routes may take before it is killed.
  std::chrono::milliseconds ffprobe_timeout = services::kFfprobeTimeout;
  // The order of frame-interpolation plays and stops; the process-wide one unless a test brings its own.
  std::shared_ptr<SvpTransitionState> svp_transitions = SvpTransitionState::process_wide();
  // The trusted Manager graph for opening bounded sessions; none until the program wires the bridge's store.
  SvpSnapshotSource svp_snapshot = no_svp_snapshot;
};

// The desktop bridge's current Manager graph (none without a bridge), copied under the store's lock.
SvpSnapshotSource bridge_svp_snapshot(std::shared_ptr<core::AppState> state);

// Registers the routes on the "/api/settings" group.
void register_settings_routes(server::RouteGroup& settings, std::shared_ptr<core::AppState> state,
                              SettingsRouteOptions options = {});

using State = std::shared_ptr<core::AppState>;
using Reply = boost::asio::awaitable<server::Response>;

// GET /
Reply get_settings(State state, server::Request& req);
// POST /
Reply update_settings(State state, server::Request& req);
// GET /video-playback
Reply get_video_playback(State state, server::Request& req);
// POST /video-playback
Reply update_video_playback(State state, server::Request& req);
// GET /saved-searches
Reply list_saved_searches(State state, server::Request& req);
// POST /saved-searches
Reply create_saved_search(State state, server::Request& req);
// DELETE /saved-searches/{search_id}
Reply delete_saved_search(State state, server::Request& req);
// GET /family-mode
Reply get_family_mode(State state, server::Request& req);
// POST /family-mode
Reply configure_family_mode(State state, server::Request& req);
// POST /family-mode/unlock
Reply unlock_family_mode(State state, server::Request& req, std::shared_ptr<services::PinAttempts> attempts);
// POST /family-mode/lock
Reply lock_family_mode(State state, server::Request& req);

// GET /svp, POST /svp
Reply get_svp_settings(State state, server::Request& req);
Reply update_svp_settings(State state, server::Request& req);
// POST /svp/play, POST /svp/stop, GET /svp/stream/{stream_id}/{filename}, POST /optical-flow/stop
Reply svp_play(State state, server::Request& req, std::shared_ptr<SvpTransitionState> transitions);
Reply svp_stop(State state, server::Request& req, std::shared_ptr<SvpTransitionState> transitions);
Reply svp_stream_file(State state, server::Request& req);
Reply stop_optical_flow(State state, server::Request& req);
// ANY /svp/sessions (a POST opens a session with the trusted graph), ANY /svp/sessions/{*path}
Reply svp_sessions_root(State state, server::Request& req, SvpSnapshotSource snapshot);
Reply svp_sessions_path(State state, server::Request& req);
// One request relayed to the svp sidecar's session API, started on demand; its status, type and body.
Reply relay_svp_session_request(State state, std::string method, std::string sidecar_path,
                                std::optional<std::string> query, std::string body);
// GET /whisper, POST /whisper, POST /whisper/install
Reply get_whisper_settings(State state, server::Request& req);
Reply update_whisper_settings(State state, server::Request& req);
Reply install_whisper_addon(State state, server::Request& req);
// POST /whisper/generate, POST /whisper/stop, GET /whisper/vtt/{stream_id}/subtitles.vtt,
// GET /whisper/events/{stream_id}: relayed to the subtitle sidecar
Reply whisper_generate(State state, server::Request& req);
Reply whisper_stop(State state, server::Request& req);
Reply whisper_vtt(State state, server::Request& req);
Reply whisper_events(State state, server::Request& req);
// GET /cast, POST /cast, POST /cast/install
Reply get_cast_settings(State state, server::Request& req);
Reply update_cast_settings(State state, server::Request& req);
Reply install_cast_addon(State state, server::Request& req);
// GET /auto-tagger, POST /auto-tagger (restarts a running tagger before answering)
Reply get_auto_tagger_settings(State state, server::Request& req);
Reply update_auto_tagger_settings(State state, server::Request& req);
// GET /age-detection/status, POST /age-detection/toggle, POST /age-detection/install
Reply age_detection_status(State state, server::Request& req);
Reply toggle_age_detection(State state, server::Request& req);
Reply install_age_detection_addon(State state, server::Request& req);
// POST /video-info: the first video stream of a watched file
Reply video_info(State state, server::Request& req, std::chrono::milliseconds ffprobe_timeout);
// GET /util/dimensions?file_path=: a watched file's picture size (and rate for a video)
Reply file_dimensions(State state, server::Request& req, std::chrono::milliseconds ffprobe_timeout);

struct VideoInfoRequest {
  std::string file_path;
  static constexpr auto schema() {
    return server::record("VideoInfoRequest", server::field("file_path", &VideoInfoRequest::file_path));
  }
};

struct DimensionsQuery {
  std::string file_path;
  static constexpr auto schema() {
    return server::record("DimensionsQuery", server::field("file_path", &DimensionsQuery::file_path));
  }
};

// ---- pieces shared by the handlers, exposed for tests ------------------------------------------

struct WhisperGenerateRequest {
  std::string file_path;
  std::optional<std::int64_t> image_id;
  std::optional<std::string> language;
  std::optional<std::string> task;
  std::optional<double> start_position;
  static constexpr auto schema() {
    return server::record("WhisperGenerateRequest", server::field("file_path", &WhisperGenerateRequest::file_path),
                          server::field("image_id", &WhisperGenerateRequest::image_id),
                          server::field("language", &WhisperGenerateRequest::language),
                          server::field("task", &WhisperGenerateRequest::task),
                          server::field("start_position", &WhisperGenerateRequest::start_position));
  }
};

// The subtitle sidecar's generate body: the request's path, the server's stream id, the whole
// stored section as "config", and the optional fields only when the request has them.
core::Json whisper_sidecar_request(const WhisperGenerateRequest& req, const std::string& stream_id,
                                   core::Json config);
// One path segment of a sidecar URL: everything but unreserved characters encoded, and the dot
// names too, so a name cannot climb out of its place in the sidecar's routes.
std::string sidecar_path_segment(std::string_view text);

// The defaults deep-merged with a stored value (the stored value itself when it is no object).
core::Json settings_with_defaults(const core::Json& stored);
// The checked and normalised body of a video playback update; throws AppError::bad_request.
core::Json validate_video_playback_update(core::Json body);
// Turns the legacy native_video_enabled switch into desktop_player_mode, writing only when the
// stored section changes; a failed write is logged and ignored. Returns the effective mode.
std::string migrate_desktop_player_mode(const std::filesystem::path& data_dir);
// The checked and corrected bodies of the add-on sections; throw AppError::bad_request.
core::Json validate_svp_update(core::Json body);
core::Json validate_whisper_update(core::Json body);
core::Json validate_auto_tagger_update(core::Json body);

}  // namespace tessara::routes::settings
