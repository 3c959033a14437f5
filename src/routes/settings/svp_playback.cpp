// POST /api/settings/svp/play and /svp/stop, ordered by one transition epoch and handed to the svp
// sidecar, the relay of its stream files, and POST /optical-flow/stop for the HLS transcodes.
#include <fmt/format.h>

#include "addons/addon_call.h"
#include "addons/addon_lifecycle.h"
#include "addons/addon_relay.h"
#include "core/app_error.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/text.h"
#include "routes/settings/common.h"
#include "routes/settings/routes.h"
#include "routes/settings/svp_relay.h"
#include "routes/settings/svp_transitions.h"
#include "server/path_gate.h"
#include "server/request_readers.h"
#include "services/net/http_client.h"
#include "services/tagging/sidecar_request.h"
#include "services/streaming/transcode_service.h"

namespace tessara::routes::settings {

using core::Json;

namespace {

constexpr std::string_view kSvpPlaybackAddonId = "svp";
constexpr const char* kSupersededStart = "SVP start was superseded";
constexpr const char* kCleanupDone = "A newer SVP transition already completed this cleanup";
constexpr std::string_view kNotRunning = "SVP addon is not running; nothing to stop";
constexpr std::string_view kPlayPath = "/svp/play";
constexpr std::string_view kStopPath = "/svp/stop";
constexpr std::string_view kStreamPrefix = "svp";
// Counted in bytes of the UTF-8 text, so an id with accented letters reaches the limit before 128
// characters.
constexpr std::size_t kMaxSessionIdBytes = 128;
// Filled into a play from the stored section when the caller did not send them.
constexpr const char* kForwardedSettings[] = {"target_fps",     "preset",          "use_nvof",
                                              "shader",         "artifact_masking", "frame_interpolation",
                                              "custom_super",   "custom_analyse",  "custom_smooth",
                                              "target_bitrate"};

// Gives none for a body that is not an object or lacks the key, which the claim then files under
// "". A key that is present but unusable, null included, is refused instead of being treated as
// missing.
std::optional<std::string> client_session_id(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("client_session_id");
  if (it == body.end()) return std::nullopt;
  // The type test must come first: get_ref throws a type error of its own on a value that is not a
  // string.
  if (!it->is_string() || it->get_ref<const std::string&>().empty() ||
      it->get_ref<const std::string&>().size() > kMaxSessionIdBytes)
    throw core::AppError::bad_request("client_session_id must be a nonempty string of at most 128 bytes");
  return it->get<std::string>();
}

// Follows the same rule as the session id: a missing key is none, a bad value is an error. 7 is
// accepted; 0, -3, "7" and 7.0 are refused, the last because it is stored as a float.
std::optional<std::uint64_t> client_transition_id(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("client_transition_id");
  if (it == body.end()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() >= 1) return it->get<std::uint64_t>();
  // The JSON library keeps signed and unsigned integers apart, and is_number_integer is true for
  // both. The sign is checked before the cast, which would turn -1 into a huge valid id.
  if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() >= 1)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  throw core::AppError::bad_request("client_transition_id must be a positive integer");
}

// The sidecar receives the epoch as the transition id, not the number the page sent.
Json stop_request(std::uint64_t epoch) { return Json{{"transition_id", epoch}}; }

Json message(bool success, std::string_view text) { return Json{{"success", success}, {"message", text}}; }
Json optical_flow_stopped() { return message(true, "All interpolated streams stopped"); }

// The answer holds only for the moment of the call, since the add-on may start or stop right after
// it.
bool addon_running(core::AppState& state) {
  return state.addon_manager &&
         addons::addon_status_by_id(*state.addon_manager, kSvpPlaybackAddonId).kind == addons::AddonRunState::Kind::Running;
}

}  // namespace

std::shared_ptr<SvpTransitionState> SvpTransitionState::process_wide() {
  // A local static is built once even when several threads arrive together, so all callers share
  // one epoch counter.
  static const auto state = std::make_shared<SvpTransitionState>();
  return state;
}

// Decides under one lock whether a play or stop still counts. Both refusals return before any
// member is written, so a lost claim neither raises the epoch nor changes the latest session.
std::optional<std::uint64_t> SvpTransitionState::claim_svp_transition(std::optional<std::uint64_t> transition_id,
                                                                       const std::optional<std::string>& session_id,
                                                                       bool is_stop) {
  const std::string session = session_id.value_or("");
  std::lock_guard lock(mu_);
  // A stop counts only for the session that made the latest claim. If A plays, then B plays, a
  // late stop from A gets none and B keeps playing. Before the first play there is no latest
  // session, so a stop is refused too.
  if (is_stop && (!latest_session_ || *latest_session_ != session)) return std::nullopt;
  if (transition_id) {
    auto it = highest_transition_.find(session);
    // Only a lower id loses. With 5 recorded for a session, 4 is refused, 5 passes again with a
    // fresh epoch, and 7 becomes the new mark. Claims without an id skip this check and leave the
    // mark alone.
    if (it != highest_transition_.end() && it->second > *transition_id) return std::nullopt;
    highest_transition_[session] = *transition_id;
  }
  latest_session_ = session;
  // fetch_add returns the old value, hence the + 1: the first claim gets epoch 1. Raising it
  // inside the lock keeps the epochs in the same order as the latest session, while epoch() can
  // read it without locking.
  return epoch_.fetch_add(1) + 1;
}

// The body and path are checked before the epoch is claimed, so a request refused for bad input
// does not displace a running play. After the claim, the epoch is compared again following each
// long wait on the add-on.
Reply svp_play(State state, server::Request& req, std::shared_ptr<SvpTransitionState> transitions) {
  Json body = server::read_json_any(req);
  const auto session = client_session_id(body);
  if (!body.is_object()) throw core::AppError::bad_request("SVP play request must be an object");
  const auto transition = client_transition_id(body);
  // Both ids serve only the ordering here and are removed before the rest of the body goes to the
  // sidecar.
  body.erase("client_transition_id");
  body.erase("client_session_id");

  // The sidecar only ever gets a file this caller may name, in its canonical spelling.
  if (auto it = body.find("file_path"); it != body.end() && it->is_string()) {
    // The lambda holds copies, because it runs outside this coroutine while the coroutine is
    // suspended.
    auto gate = [state, caller = req.peer.ip, path = it->get<std::string>()] {
      return server::resolve_caller_file_path(*state, caller, path, server::video_file_not_found);
    };
    *it = (co_await core::run_blocking(gate)).string();
  }

  const auto epoch = transitions->claim_svp_transition(transition, session, false);
  if (!epoch) throw core::AppError::service_unavailable(kSupersededStart);
  // Replaces any transition_id the caller put in the body, so the sidecar sees only epochs issued
  // here.
  body["transition_id"] = *epoch;

  if (!addon_running(*state)) {
    try {
      co_await addons::start_addon_sidecar(*state->addon_manager, std::string(kSvpPlaybackAddonId));
    } catch (const std::runtime_error& e) {
      throw core::AppError::service_unavailable(e.what());
    }
  }
  // Another play or stop may have claimed an epoch while the add-on was starting. Going on would
  // start playback that the newer request has already replaced.
  if (transitions->epoch() != *epoch) throw core::AppError::service_unavailable(kSupersededStart);

  auto load = [dir = data_dir_of(*state)] { return core::load_settings_section(dir, kSvpPlaybackAddonId); };
  const Json section = co_await core::run_blocking(load);
  if (section.is_object()) {
    // The caller's value wins over the stored one. A key sent as null also counts as sent, and a
    // key found in neither place stays out of the body.
    for (const char* key : kForwardedSettings)
      if (!body.contains(key))
        if (auto it = section.find(key); it != section.end()) body[key] = *it;
  }

  Json answer = co_await addons::post_addon_json(*state, kSvpPlaybackAddonId, kPlayPath, body, kStreamPrefix);
  // The sidecar may have answered after a newer claim was made here. The overtaken caller then
  // gets the superseded error instead of an answer for a play that no longer counts.
  if (transitions->epoch() != *epoch) throw core::AppError::service_unavailable(kSupersededStart);
  co_return server::json_response(200, core::dump_compact(answer));
}

// A stop that has nothing left to do answers with success, whether it lost its claim, found no
// running add-on or was overtaken at the sidecar.
Reply svp_stop(State state, server::Request& req, std::shared_ptr<SvpTransitionState> transitions) {
  Json body = nullptr;
  // Without a Content-Type the body stays null and both ids are none. Such a stop matches only
  // when the latest claim also came without a session id.
  if (req.header("Content-Type")) body = server::read_json_any(req);
  const auto session = client_session_id(body);
  const auto transition = client_transition_id(body);

  // Claimed before the running check on purpose: a play still waiting for the add-on to start sees
  // the changed epoch and gives up, even though this stop sends nothing.
  const auto epoch = transitions->claim_svp_transition(transition, session, true);
  if (!epoch) co_return answer(message(true, kCleanupDone));
  if (!addon_running(*state)) co_return answer(message(true, kNotRunning));

  const Json stop_body = stop_request(*epoch);
  try {
    Json reply = co_await addons::post_addon_json(*state, kSvpPlaybackAddonId, kStopPath, stop_body);
    co_return answer(reply);
  } catch (const core::AppError& e) {
    // The sidecar compares epochs as well and may refuse this stop as outdated. That case is
    // recognised by the text "supersede" in an upstream error, so the match depends on the
    // sidecar's wording; other errors go on unchanged.
    if (e.kind() != core::AppError::Kind::Upstream || e.message().find("supersede") == std::string::npos) throw;
    co_return answer(message(true, e.message()));
  }
}

// Does not start the add-on, unlike play: a stream file can only come from a sidecar that is
// already up.
Reply svp_stream_file(State state, server::Request& req) {
  const std::string stream_id = server::path_text(req, "stream_id");
  const std::string filename = server::path_text(req, "filename");
  std::optional<std::string> base;
  if (state->addon_manager) base = addons::addon_base_url(*state->addon_manager, kSvpPlaybackAddonId);
  if (!base) throw core::AppError::service_unavailable(fmt::format("Addon '{}' is not running", kSvpPlaybackAddonId));

  addons::RelayCall call;
  call.method = "GET";
  call.url = services::sidecar_endpoint(*base, "/svp/stream/" + sidecar_path_segment(stream_id) + "/" + sidecar_path_segment(filename));
  // A header name with nothing after the colon tells libcurl to leave out the header it would
  // otherwise add.
  call.headers = {"accept:", "expect:"};
  std::shared_ptr<services::HttpClient> client = state->http_client;
  if (!client) client = services::HttpClient::with_defaults();
  // The job shares ownership of the client, which therefore outlives the blocking call even if it
  // was created just above.
  auto job = [client, call = std::move(call)] { return addons::relay_to_addon(*client, call); };
  addons::RelayAnswer got = co_await core::run_blocking(job);
  if (got.reach_error)
    throw core::AppError::service_unavailable(fmt::format("Failed to reach addon '{}': {}", kSvpPlaybackAddonId, *got.reach_error));
  if (got.read_error)
    throw core::AppError::internal(fmt::format("Failed to read response from addon '{}': {}", kSvpPlaybackAddonId, *got.read_error));

  server::Response res = svp_relayed_response(std::move(got));
  // Lets a player on a page from another origin read the playlist or segment.
  res.headers.set("Access-Control-Allow-Origin", "*");
  co_return res;
}

// Stops the HLS transcodes only and claims no SVP epoch, so a play in progress is not superseded.
// Without a transcode service the answer is the same success.
Reply stop_optical_flow(State state, server::Request&) {
  auto stop = [state] {
    if (state->transcode) state->transcode->stop_all_transcodes();
  };
  co_await core::run_blocking(stop);
  co_return answer(optical_flow_stopped());
}

}  // namespace tessara::routes::settings
