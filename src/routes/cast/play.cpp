// POST /api/cast/play: check the file, release the previous cast's media, pick how the device will
// fetch the file (an SVP stream, the file itself, or an HLS transcode), tell the add-on and record
// the cast in the session.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <utility>

#include "addons/addon_call.h"
#include "addons/addon_lifecycle.h"
#include "addons/addon_manager.h"
#include "core/app_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/text.h"
#include "db/library.h"
#include "routes/cast/routes.h"
#include "server/mime_types.h"
#include "server/path_gate.h"
#include "services/library/file_tracker.h"
#include "services/media/video_probe.h"
#include "services/net/http_client.h"
#include "services/streaming/cast_direct_play.h"
#include "services/streaming/cast_media_registry.h"
#include "services/streaming/transcode_service.h"
#include "services/tagging/sidecar_request.h"

namespace tessara::routes::cast {

namespace fs = std::filesystem;

namespace {

// Matched against the start of the device id in cast_play; it decides whether the SVP stream and
// the transcode are considered.
constexpr std::string_view kChromecastPrefix = "chromecast-";
constexpr std::string_view kSvpStreamMarker = "/svp/stream/";

// How the device will fetch the media.
struct PreparedMedia {
  std::string media_url;
  std::string content_type;
  // At most one of the two stream ids is set. With neither, the URL serves the file itself through
  // the media registry.
  std::optional<std::string> transcode_stream_id;
  std::optional<std::string> svp_stream_id;
  // Empty when the source gave no length, as with the file itself; cast_play then relies on the
  // add-on's answer.
  std::optional<double> duration;
};

// Copies just what release_cast_media needs. The image id, position and duration are left for
// cast_play to fill in once the add-on has accepted the cast.
services::CastMedia as_cast_media(const PreparedMedia& m) {
  services::CastMedia out;
  out.media_url = m.media_url;
  out.transcode_stream_id = m.transcode_stream_id;
  out.svp_stream_id = m.svp_stream_id;
  return out;
}

// target_fps as a 32-bit unsigned number: a JSON integer, or decimal digits with an optional "+".
std::optional<std::uint32_t> target_fps_of(const core::Json& svp) {
  auto it = svp.find("target_fps");
  if (it == svp.end()) return std::nullopt;
  // Values above 4294967295 give no result instead of wrapping round to a small rate. A fractional
  // number such as 24.0 matches none of the branches and gives no result either.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
    return std::nullopt;
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= 0 && v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
    return std::nullopt;
  }
  if (!it->is_string()) return std::nullopt;
  std::string_view text = it->get_ref<const std::string&>();
  // One plus sign is dropped, so "+30" reads as 30, while "++30" and "-5" are refused by the next
  // line.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Refuses text with a remainder, such as "30fps", and digits that do not fit in 32 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Call it only when one of the two errors is set; otherwise it dereferences an empty optional.
std::string error_text(const services::SidecarPost& sent) {
  return sent.client_error ? *sent.client_error : *sent.transfer_error;
}

// The SVP add-on's interpolated stream for a Chromecast, or nullopt to go on without one.
boost::asio::awaitable<std::optional<PreparedMedia>> try_svp_stream(State state, fs::path file,
                                                                    const std::string& lan, std::uint16_t port) {
  // Each nullopt from here on sends cast_play to the direct-play test, so a problem with the
  // add-on costs the interpolation and not the cast.
  if (!state->addon_manager) co_return std::nullopt;
  if (addons::addon_status_by_id(*state->addon_manager, "svp").kind != addons::AddonRunState::Kind::Running)
    co_return std::nullopt;
  auto load = [dir = state->libraries->primary()->root] { return core::load_settings_section(dir, "svp"); };
  const core::Json svp = co_await core::run_blocking(std::move(load));
  // Only a JSON true switches this on. A missing key reads as null, and the string "true" or the
  // number 1 does not count.
  if (!svp.is_object() || svp.value("enabled", core::Json()) != core::Json(true)) co_return std::nullopt;
  std::optional<std::string> base = addons::addon_base_url(*state->addon_manager, "svp");
  if (!base) co_return std::nullopt;

  std::shared_ptr<services::HttpClient> client = state->http_client;
  if (!client) client = services::HttpClient::build({services::kHttpConnectTimeout, std::nullopt});
  auto send = [client, url = services::sidecar_endpoint(*base, "/svp/play"),
               text = core::dump_compact(svp_play_body(file.string(), svp))] {
    return services::post_sidecar_json(*client, url, text);
  };
  const services::SidecarPost sent = co_await core::run_blocking(std::move(send));
  if (sent.client_error || sent.transfer_error) {
    core::log::warn(kLogTarget, "[Cast] Failed to reach SVP addon for Chromecast cast: {}", error_text(sent));
    co_return std::nullopt;
  }
  core::Json answer;
  // The body is parsed before the status is looked at, because a refusal carries its reason in
  // "detail". An error reply that is not JSON is therefore logged as an invalid response.
  try {
    answer = core::Json::parse(sent.reply.body);
  } catch (const std::exception& e) {
    core::log::warn(kLogTarget, "[Cast] Invalid SVP response for Chromecast cast: {}", services::json_parser_message(e));
    co_return std::nullopt;
  }
  if (!services::is_success_status(sent.reply.status)) {
    std::string detail = "Unknown SVP error";
    if (answer.is_object())
      if (auto it = answer.find("detail"); it != answer.end() && it->is_string()) detail = it->get<std::string>();
    core::log::warn(kLogTarget, "[Cast] SVP stream unavailable for Chromecast cast: {}", detail);
    co_return std::nullopt;
  }
  // The add-on's "skipped" answer has no stream.
  if (!answer.is_object() || !answer.contains("stream_url") || !answer["stream_url"].is_string()) co_return std::nullopt;
  const std::string stream_url = answer["stream_url"].get<std::string>();
  std::string stream_id;
  // The device is given an address on this server in place of the one the add-on answered.
  std::optional<std::string> url = rewrite_svp_stream_url(stream_url, lan, port, &stream_id);
  if (!url) {
    core::log::warn(kLogTarget, "[Cast] Could not rewrite SVP stream URL for Chromecast cast: {}", stream_url);
    // The add-on has already started a stream by now, and without an id the session could not
    // record it for a later release, so it is stopped here.
    co_await stop_svp_cast_stream(*state);
    co_return std::nullopt;
  }
  core::log::info(kLogTarget, "[Cast] Using SVP HLS stream for Chromecast cast: {}", stream_id);
  // The fields are positional: the empty third one is the transcode id and the fourth is the SVP
  // stream id, which makes release_cast_media stop the right kind of stream.
  PreparedMedia media{*url, "application/x-mpegURL", std::nullopt, stream_id, std::nullopt};
  if (auto it = answer.find("duration"); it != answer.end() && it->is_number()) media.duration = it->get<double>();
  co_return media;
}

boost::asio::awaitable<PreparedMedia> transcode_for_chromecast(State state, fs::path file, const std::string& lan,
                                                               std::uint16_t port) {
  // Unlike the SVP attempt, a failure here is thrown: this path is taken after direct play was
  // ruled out, so there is nothing left to try.
  if (!state->transcode) throw core::AppError::internal("Failed to transcode for Chromecast: no transcoder");
  services::TranscodeOptions options;
  options.resolution = "720p";
  options.bitrate = "5M";
  services::TranscodeStart started;
  try {
    started = co_await state->transcode->start_hls_transcode(file, options, 0, true, std::nullopt);
  } catch (const services::TranscodeStartError& e) {
    throw core::AppError::internal(fmt::format("Failed to transcode for Chromecast: {}", e.what()));
  }
  // The stream URL is joined directly to the port, so it has to be a path that starts with a
  // slash.
  co_return PreparedMedia{fmt::format("http://{}:{}{}", lan, port, started.stream_url), "application/x-mpegURL",
                          started.stream_id, std::nullopt, started.duration};
}

PreparedMedia direct_media(const core::AppState& state, const fs::path& file, const std::string& lan,
                           std::uint16_t port) {
  // The registration lasts until release_cast_media unregisters the media URL, so a caller that
  // gives up on the cast has to release it.
  const std::string id = state.cast_session->media_registry().register_cast_media(file);
  std::string ext = file.filename().extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // A file without an extension, or with one that is not valid UTF-8, is offered as "media.mp4"
  // with the generic content type. For "a.mkv" the URL ends in "media.mkv". The name is not used
  // to find the file: serve_cast_media goes by the id.
  const bool usable = !ext.empty() && core::is_valid_utf8(ext);
  std::string content_type = "application/octet-stream";
  if (usable)
    if (auto type = server::mime_type_for_extension(ext)) content_type = std::string(*type);
  return {fmt::format("http://{}:{}/api/cast-media/{}/file/media{}", lan, port, id, usable ? "." + ext : ".mp4"),
          std::move(content_type), std::nullopt, std::nullopt, std::nullopt};
}

// Image 7 with the file "clip.mp4" gives "BrindleHub #7 - clip". A stem that is not valid UTF-8 is
// left out, since the title travels in JSON.
std::string cast_title(const fs::path& file, std::int64_t image_id) {
  if (file.has_filename()) {
    const std::string stem = file.filename().stem().string();
    if (core::is_valid_utf8(stem)) return fmt::format("BrindleHub #{} - {}", image_id, stem);
  }
  return fmt::format("BrindleHub #{}", image_id);
}

// Falls back when the answer is no object, the key is missing or the value is no string. An empty
// string is kept as the answer.
std::string text_or(const core::OrderedJson& answer, const char* key, std::string fallback) {
  if (answer.is_object())
    if (auto it = answer.find(key); it != answer.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

// After a failure that followed the release of the previous media: the session may no longer name
// that media as playing. A later play that has already written its own cast is left alone.
boost::asio::awaitable<void> reset_released_session(const core::AppState& state,
                                                    const std::optional<std::string>& released_url) {
  auto guard = co_await state.cast_session->lock().lock();
  services::CastState& s = state.cast_session->state();
  // Three cases: an empty session is reset, a session that still names the released URL is reset,
  // and one that names another URL is left. What reset() hands back is dropped, because that media
  // was already released.
  if (!s.current_media || (released_url && s.current_media->media_url == *released_url)) s.reset();
}

}  // namespace

// The path "/svp/stream/ab12/index.m3u8" gives the id "ab12" and the file "index.m3u8", and the
// result ends in "/api/settings/svp/stream/ab12/index.m3u8". Whatever stood before the marker is
// discarded.
std::optional<std::string> rewrite_svp_stream_url(std::string_view stream_url, std::string_view lan_address,
                                                  std::uint16_t port, std::string* stream_id) {
  const auto at = stream_url.find(kSvpStreamMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = stream_url.substr(at + kSvpStreamMarker.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The split is at the first slash, so the file part may hold further slashes or a query, which
  // are passed on unchanged.
  const std::string_view id = rest.substr(0, slash), file = rest.substr(slash + 1);
  if (id.empty() || file.empty()) return std::nullopt;
  // Written only on success; on nullopt the caller's string keeps its value. A null pointer means
  // the caller does not want the id.
  if (stream_id) *stream_id = std::string(id);
  return fmt::format("http://{}:{}/api/settings/svp/stream/{}/{}", lan_address, port, id, file);
}

core::Json svp_play_body(const std::string& file_path, const core::Json& svp_settings) {
  const auto fps = target_fps_of(svp_settings);
  // A rate of 24 gets 1080p at 8M. A rate of 60, or one that is missing or unreadable, gets 720p
  // at 5M.
  const bool full_hd = fps && *fps <= 30;
  core::Json body = {{"file_path", file_path},
                     {"start_position", 0.0},
                     {"target_resolution", full_hd ? "1080p" : "720p"},
                     {"target_bitrate", full_hd ? "8M" : "5M"}};
  // Settings are copied as stored, so a target_fps of "+30" is sent as that string and not as the
  // parsed number. Absent keys are left out of the body.
  for (const char* key : {"target_fps", "preset", "use_nvof", "shader", "artifact_masking", "frame_interpolation",
                          "custom_super", "custom_analyse", "custom_smooth"})
    if (auto it = svp_settings.find(key); it != svp_settings.end()) body[key] = *it;
  return body;
}

// The order matters. Whatever can be refused without touching the running cast (the request, the
// add-on, the file, the LAN address) is checked before the previous media is released. From the
// release on, a reported failure has to reset the session too, or it would go on naming media that
// can no longer be fetched.
Reply cast_play(State state, server::Request& req, const CastRouteOptions& options) {
  const auto body = server::read_json<PlayRequest>(req);
  if (!cast_addon_running(*state)) throw core::AppError::service_unavailable(std::string(kNotRunningText));

  // The gate admits only a folder this caller may see; a file that is not there reads as missing (or
  // its drive as away) wherever this caller may see where it would lie. What was checked is what is
  // cast: the canonical path.
  auto check = [state, caller = req.peer.ip, path = body.file_path, lan_ip = options.lan_ip] {
    // Passed to the path check, which uses it to build the error for a file that is not there; an
    // absent drive is told apart from an absent file.
    auto missing = [&path] {
      if (services::check_file_availability(path) == services::FileAvailability::DriveOffline)
        return core::AppError::service_unavailable("Drive is offline");
      return core::AppError::not_found("File not found on disk");
    };
    fs::path canonical = server::resolve_caller_file_path(*state, caller, path, missing);
    std::optional<std::string> lan = lan_ip();
    // The address is looked up here, while the old cast is still untouched, because the media URLs
    // below are built from it.
    if (!lan) throw core::AppError::internal("Could not determine local IP address for casting");
    return std::make_pair(std::move(canonical), std::move(*lan));
  };
  auto checked = co_await core::run_blocking(check);
  const fs::path file = std::move(checked.first);
  const std::string lan = std::move(checked.second);
  const std::uint16_t port = state->port;
  // Other devices skip both the SVP attempt and the compatibility test and are given the file
  // itself.
  const bool chromecast = body.device_id.size() >= kChromecastPrefix.size() && body.device_id.starts_with(kChromecastPrefix);

  // The previous cast's media goes, whatever device it was on; the session keeps its values.
  std::optional<services::CastMedia> previous;
  {
    // The lock is held just for the copy. The release below awaits other services, and holding it
    // that long would block control, stop and other plays.
    auto guard = co_await state->cast_session->lock().lock_shared();
    previous = state->cast_session->state().current_media;
  }
  // Copied now because the next statement moves the contents out of previous;
  // reset_released_session needs the URL later.
  const std::optional<std::string> released_url =
      previous ? std::optional<std::string>(previous->media_url) : std::nullopt;
  if (previous) co_await release_cast_media(*state, std::move(*previous));

  std::optional<PreparedMedia> media;
  // Failures are kept here and handled after the try block, since C++ does not allow co_await
  // inside a catch handler.
  std::optional<core::AppError> failure;
  try {
    if (chromecast) media = co_await try_svp_stream(state, file, lan, port);
    if (!media && chromecast) {
      // A returned reason means the device cannot play the file as it is, which leads to the
      // transcode. No reason leaves media empty, and the file itself is offered below.
      auto test = [file, limit = options.probe_timeout] { return services::cast_direct_play_failure(file, limit); };
      std::optional<std::string> reason = co_await core::run_blocking(std::move(test));
      if (reason) {
        core::log::info(kLogTarget, "[Cast] Transcoding for Chromecast direct-play compatibility: {} ({})",
                        file.string(), *reason);
        media = co_await transcode_for_chromecast(state, file, lan, port);
      }
    }
    if (!media) media = direct_media(*state, file, lan, port);
  } catch (const core::AppError& e) {
    failure = e;
  }
  if (failure) {
    co_await reset_released_session(*state, released_url);
    throw *failure;
  }

  core::Json play = {{"device_id", body.device_id},
                     {"media_url", media->media_url},
                     {"content_type", media->content_type},
                     {"title", cast_title(file, body.image_id)},
                     {"image_id", body.image_id}};
  CastAddonAnswer answer;
  try {
    // A failed exchange and a refusal both end up in failure, so the cleanup below is written once
    // for the two.
    answer = co_await cast_addon_post(*state, "/play", std::move(play));
    // A refusal of the add-on (unknown device, device gone) is a failed play, answered as it said.
    if (!answer.ok()) failure = addons::sidecar_error(answer.status, core::Json::parse(core::dump_compact(answer.body)));
  } catch (const core::AppError& e) {
    failure = e;
  }
  if (failure) {
    // The session has not recorded the new media yet, so no later stop or play would find it; its
    // registration or stream has to be released here.
    co_await release_cast_media(*state, as_cast_media(*media));
    co_await reset_released_session(*state, released_url);
    throw *failure;
  }

  // Starts from the length the SVP add-on or the transcoder gave, or 0. A numeric "duration" in
  // the cast add-on's answer replaces it: 120 from the transcoder and 118.5 from the add-on gives
  // 118.5.
  double duration = media->duration.value_or(0.0);
  if (answer.body.is_object())
    if (auto it = answer.body.find("duration"); it != answer.body.end() && it->is_number()) duration = it->get<double>();

  services::ActiveCastDevice device{body.device_id, text_or(answer.body, "device_name", body.device_id),
                                    text_or(answer.body, "device_type", "chromecast"),
                                    text_or(answer.body, "device_host", "")};
  // Copies from media instead of moving, because the reply below still reads its URL.
  services::CastMedia current = as_cast_media(*media);
  current.image_id = body.image_id;
  current.position = 0;
  current.duration = duration;
  {
    // The status, device and media change under one exclusive lock, so a reader that takes the
    // lock never sees the new device with the old media.
    auto guard = co_await state->cast_session->lock().lock();
    services::CastState& s = state->cast_session->state();
    s.status = "casting";
    s.active_device = std::move(device);
    s.current_media = std::move(current);
  }
  // The path goes back as the caller sent it, not in its canonical form. JSON has no infinity or
  // NaN, so such a duration is answered as null.
  core::Json reply = {{"success", true},
                      {"status", "casting"},
                      {"media_url", media->media_url},
                      {"file_path", body.file_path},
                      {"duration", std::isfinite(duration) ? core::Json(duration) : core::Json(nullptr)}};
  co_return server::json_response(200, core::dump_compact(reply));
}

}  // namespace tessara::routes::cast
