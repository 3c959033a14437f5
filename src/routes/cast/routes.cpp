// The /api/cast routes but play and the status stream: devices, refresh, control, stop; and the
// cast-media route the devices fetch from.
#include "routes/cast/routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>

#include "core/app_error.h"
#include "core/runtime.h"
#include "core/text.h"
#include "server/file_responder.h"
#include "services/library/file_tracker.h"
#include "services/streaming/cast_media_registry.h"

namespace tessara::routes::cast {

namespace {

// The refusal in cast_control lists the names in this order. An action added here is forwarded at
// once, but changes the session only if cast_control handles it too.
constexpr std::array<std::string_view, 5> kActions = {"play", "resume", "pause", "seek", "volume"};

// Answers 200 whatever status the add-on gave, so a client learns of a refusal from the body
// alone.
server::Response relay(const core::OrderedJson& body) { return server::json_response(200, core::dump_compact(body)); }

}  // namespace

void register_cast_routes(server::RouteGroup& group, std::shared_ptr<core::AppState> state,
                          CastRouteOptions options) {
  // Both register functions create the session when it is absent, so they can be called in either
  // order and still share one. The handlers dereference it without a test.
  if (!state->cast_session) state->cast_session = std::make_shared<services::CastSession>();
  if (!options.lan_ip) options.lan_ip = [] { return core::lan_ip(); };
  // The handlers outlive this call, so they share one constant copy of the options. cast_play
  // receives a reference into it, which the stored lambda keeps alive.
  auto opts = std::make_shared<const CastRouteOptions>(std::move(options));
  group.get("/devices", [state](server::Request& r) { return list_cast_devices(state, r); });
  group.post("/devices/refresh", [state](server::Request& r) { return refresh_cast_devices(state, r); });
  group.post("/play", [state, opts](server::Request& r) { return cast_play(state, r, *opts); });
  group.post("/control", [state](server::Request& r) { return cast_control(state, r); });
  group.post("/stop", [state](server::Request& r) { return cast_stop(state, r); });
  group.get("/status", [state, opts](server::Request& r) { return cast_status_stream(state, r, *opts); });
}

void register_cast_media_routes(server::RouteGroup& group, std::shared_ptr<core::AppState> state) {
  if (!state->cast_session) state->cast_session = std::make_shared<services::CastSession>();
  // This path has to match the URL that direct_media builds in play.cpp; a change to one needs the
  // same change to the other.
  group.get("/{media_id}/file/{filename}", [state](server::Request& r) { return serve_cast_media(state, r); });
}

Reply list_cast_devices(State state, server::Request&) {
  // For the list, a stopped add-on is a normal answer with no devices, while refresh, control and
  // play treat it as an error.
  if (!cast_addon_running(*state))
    co_return server::json_response(200, R"({"devices":[],"addon_status":"not_running"})");
  co_return relay((co_await cast_addon_get(*state, "/devices")).body);
}

Reply refresh_cast_devices(State state, server::Request&) {
  if (!cast_addon_running(*state)) throw core::AppError::service_unavailable(std::string(kNotRunningText));
  co_return relay((co_await cast_addon_post(*state, "/devices/refresh", core::Json::object())).body);
}

Reply cast_control(State state, server::Request& req) {
  const auto body = server::read_json<ControlRequest>(req);
  if (!cast_addon_running(*state)) throw core::AppError::service_unavailable(std::string(kNotRunningText));
  // Checked after the add-on, so an unknown action sent while it is stopped is reported as
  // unavailable and not as a bad request.
  if (std::find(kActions.begin(), kActions.end(), body.action) == kActions.end())
    throw core::AppError::bad_request(
        fmt::format("Invalid action '{}'. Must be one of: {}", body.action, fmt::join(kActions, ", ")));
  // A missing value is sent as an explicit null, so the command has both keys in either case.
  const core::Json value = body.value.value_or(core::Json(nullptr));
  core::Json command = core::Json::object();
  command["action"] = body.action;
  command["value"] = value;
  CastAddonAnswer answer = co_await cast_addon_post(*state, "/control", std::move(command));
  // A refusal of the add-on (no session, a failed command) is relayed but changes nothing here.
  if (answer.ok()) {
    auto guard = co_await state->cast_session->lock().lock();
    services::CastState& s = state->cast_session->state();
    // "volume" passes through without touching the session. The lock is taken after the add-on has
    // answered, so it is not held during the request.
    if (body.action == "play" || body.action == "resume") {
      s.status = "casting";
    } else if (body.action == "pause") {
      s.status = "paused";
    } else if (body.action == "seek" && s.current_media && value.is_number()) {
      // A seek to 90.5 stores 90.5. A value that is not a number is still forwarded, but the
      // stored position stays as it was.
      s.current_media->position = value.get<double>();
    }
  }
  co_return relay(answer.body);
}

Reply cast_stop(State state, server::Request&) {
  if (cast_addon_running(*state)) {
    // The add-on is told first, while the media is still registered; its URL and streams are taken
    // away afterwards.
    try {
      co_await cast_addon_post(*state, "/stop", core::Json::object());
    } catch (const core::AppError&) {
      // The session ends here whatever the add-on says.
    }
  }
  std::optional<services::CastMedia> media;
  {
    auto guard = co_await state->cast_session->lock().lock();
    // reset() hands over the media that was current. The release waits until the guard is gone,
    // because it may await a transcode or add-on stop that should not hold up other users of the
    // session.
    media = state->cast_session->state().reset();
  }
  if (media) co_await release_cast_media(*state, std::move(*media));
  co_return server::json_response(200, R"({"success":true,"status":"idle"})");
}

Reply serve_cast_media(State state, server::Request& req) {
  const std::string media_id = server::path_text(req, "media_id");
  // The result is dropped: the file is found by media_id alone, and the name in the URL has no say
  // in it.
  server::path_text(req, "filename");
  std::optional<std::filesystem::path> path = state->cast_session->media_registry().lookup_cast_media(media_id);
  // An id whose URL release_cast_media has unregistered ends here, so a device that still asks for
  // the old cast gets a not-found answer.
  if (!path) throw core::AppError::not_found("Media not found");
  auto check = [p = *path] { return services::check_file_availability(p); };
  // Checked on each request and not just at the start of the cast, since the file or its drive can
  // disappear while a device is still fetching. The check touches the disk, so it goes through
  // run_blocking.
  switch (co_await core::run_blocking(std::move(check))) {
    case services::FileAvailability::Missing: throw core::AppError::not_found("File not found on disk");
    case services::FileAvailability::DriveOffline: throw core::AppError::service_unavailable("Drive is offline");
    case services::FileAvailability::Available: break;
  }
  co_return co_await server::serve_file(req, std::move(*path));
}

}  // namespace tessara::routes::cast
