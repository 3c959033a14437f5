/*
 * Binds the settings URLs to their handlers, one small lambda per route. Each lambda holds its own
 * shared_ptr to the AppState, so the state lives at least as long as the route, and hands a copy
 * to the handler coroutine it starts. The request goes along by reference and must therefore
 * outlive that coroutine. Routes that need more, such as the PIN attempts, the ffprobe limit or
 * the frame-interpolation transitions, also capture that piece of the options.
 */
#include "routes/settings/routes.h"

namespace tessara::routes::settings {

// The options come by value and their pieces are copied into the lambdas, so nothing refers to
// them after the return. Values such as the timeout are fixed here, at registration.
void register_settings_routes(server::RouteGroup& settings, std::shared_ptr<core::AppState> state,
                              SettingsRouteOptions options) {
  settings.get("/", [state](server::Request& r) { return get_settings(state, r); });
  settings.post("/", [state](server::Request& r) { return update_settings(state, r); });
  settings.get("/video-playback", [state](server::Request& r) { return get_video_playback(state, r); });
  settings.post("/video-playback", [state](server::Request& r) { return update_video_playback(state, r); });
  settings.get("/saved-searches", [state](server::Request& r) { return list_saved_searches(state, r); });
  settings.post("/saved-searches", [state](server::Request& r) { return create_saved_search(state, r); });
  // The name in braces is the key delete_saved_search passes to path_text; rename both together.
  settings.del("/saved-searches/{search_id}", [state](server::Request& r) { return delete_saved_search(state, r); });
  // Paths on a group are relative to it: "/unlock" below is "/family-mode/unlock" within the
  // settings.
  auto family = settings.group("/family-mode");
  family.get("/", [state](server::Request& r) { return get_family_mode(state, r); });
  family.post("/", [state](server::Request& r) { return configure_family_mode(state, r); });
  // Open to every caller without a credential: small bodies only.
  const server::RouteOptions small{.body_limit = server::kSmallBodyLimit};
  // The captured pointer lets all unlock requests count in one table. A table made per request
  // would start empty each time and no lockout could build up.
  family.post("/unlock", [state, attempts = options.pin_attempts](server::Request& r) {
    return unlock_family_mode(state, r, attempts);
  }, small);
  family.post("/lock", [state](server::Request& r) { return lock_family_mode(state, r); }, small);
  settings.get("/svp", [state](server::Request& r) { return get_svp_settings(state, r); });
  settings.post("/svp", [state](server::Request& r) { return update_svp_settings(state, r); });
  // Play and stop must capture the same transition object, since it keeps the order between them.
  settings.post("/svp/play", [state, t = options.svp_transitions](server::Request& r) { return svp_play(state, r, t); });
  settings.post("/svp/stop", [state, t = options.svp_transitions](server::Request& r) { return svp_stop(state, r, t); });
  settings.get("/svp/stream/{stream_id}/{filename}", [state](server::Request& r) { return svp_stream_file(state, r); });
  // Captures the source of the graph, not a graph, so registration freezes no snapshot. With
  // any(), telling the methods apart is left to the handler.
  settings.any("/svp/sessions", [state, snapshot = options.svp_snapshot](server::Request& r) {
    return svp_sessions_root(state, r, snapshot);
  });
  // Takes the paths below "/svp/sessions", whatever their depth. It gets no snapshot source; just
  // the bare path above does.
  settings.any("/svp/sessions/{*path}", [state](server::Request& r) { return svp_sessions_path(state, r); });
  settings.post("/optical-flow/stop", [state](server::Request& r) { return stop_optical_flow(state, r); });
  settings.get("/whisper", [state](server::Request& r) { return get_whisper_settings(state, r); });
  settings.post("/whisper", [state](server::Request& r) { return update_whisper_settings(state, r); });
  settings.post("/whisper/install", [state](server::Request& r) { return install_whisper_addon(state, r); });
  settings.post("/whisper/generate", [state](server::Request& r) { return whisper_generate(state, r); });
  settings.post("/whisper/stop", [state](server::Request& r) { return whisper_stop(state, r); });
  settings.get("/whisper/vtt/{stream_id}/subtitles.vtt", [state](server::Request& r) { return whisper_vtt(state, r); });
  settings.get("/whisper/events/{stream_id}", [state](server::Request& r) { return whisper_events(state, r); });
  settings.get("/cast", [state](server::Request& r) { return get_cast_settings(state, r); });
  settings.post("/cast", [state](server::Request& r) { return update_cast_settings(state, r); });
  settings.post("/cast/install", [state](server::Request& r) { return install_cast_addon(state, r); });
  settings.get("/auto-tagger", [state](server::Request& r) { return get_auto_tagger_settings(state, r); });
  settings.post("/auto-tagger", [state](server::Request& r) { return update_auto_tagger_settings(state, r); });
  // This route names its file in a JSON body and the dimensions route in the query string, but
  // both run under the same ffprobe limit.
  settings.post("/video-info", [state, limit = options.ffprobe_timeout](server::Request& r) {
    return video_info(state, r, limit);
  });
  settings.get("/util/dimensions", [state, limit = options.ffprobe_timeout](server::Request& r) {
    return file_dimensions(state, r, limit);
  });
  // Unlike the family-mode group, this one has no "/" route: its state is read at "/status" and
  // changed through "/toggle".
  auto age = settings.group("/age-detection");
  age.get("/status", [state](server::Request& r) { return age_detection_status(state, r); });
  age.post("/toggle", [state](server::Request& r) { return toggle_age_detection(state, r); });
  age.post("/install", [state](server::Request& r) { return install_age_detection_addon(state, r); });
}

}  // namespace tessara::routes::settings
