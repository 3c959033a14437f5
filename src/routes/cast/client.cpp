// The cast add-on client and the release of what a cast holds (media id, transcode, SVP stream).
#include <fmt/format.h>

#include <exception>
#include <memory>
#include <utility>

#include "addons/addon_catalog.h"
#include "addons/addon_lifecycle.h"
#include "addons/addon_manager.h"
#include "core/app_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "routes/cast/routes.h"
#include "services/media/video_probe.h"
#include "services/net/http_client.h"
#include "services/streaming/cast_media_registry.h"
#include "services/streaming/transcode_service.h"
#include "services/tagging/sidecar_request.h"

namespace tessara::routes::cast {

namespace {

// A client built here is owned by the caller alone; the request lambdas keep a copy, so it lives
// until their blocking call is over.
std::shared_ptr<services::HttpClient> client_of(const core::AppState& state) {
  if (state.http_client) return state.http_client;
  return services::HttpClient::build({services::kHttpConnectTimeout, std::nullopt});
}

// Shared path of the GET and POST helpers. An absent body is passed on as a null pointer. A reply
// with an error status is not thrown: it comes back in the answer, and the caller has to look at
// ok(). Exceptions stand for a failed exchange or for a reply that is not JSON, whatever its
// status.
boost::asio::awaitable<CastAddonAnswer> cast_addon_request(const core::AppState& state, std::string path,
                                                           std::optional<std::string> body) {
  auto client = client_of(state);
  const std::string url = fmt::format("http://127.0.0.1:{}{}", cast_addon_port(state), path);
  // Runs through run_blocking, so it owns its client, URL and body and touches nothing of state.
  auto send = [client, url, body = std::move(body)] {
    return services::send_sidecar_request(*client, url, body ? &*body : nullptr);
  };
  services::SidecarPost sent = co_await core::run_blocking(std::move(send));
  if (sent.client_error || sent.transfer_error)
    throw core::AppError::service_unavailable(
        fmt::format("Failed to reach cast addon: {}", sent.client_error ? *sent.client_error : *sent.transfer_error));
  CastAddonAnswer answer;
  answer.status = sent.reply.status;
  try {
    answer.body = core::OrderedJson::parse(sent.reply.body);
  } catch (const std::exception& e) {
    throw core::AppError::internal(fmt::format("Invalid JSON from cast addon: {}", services::json_parser_message(e)));
  }
  co_return answer;
}

}  // namespace

bool cast_addon_running(const core::AppState& state) {
  return state.addon_manager &&
         addons::addon_status_by_id(*state.addon_manager, kCastAddonId).kind == addons::AddonRunState::Kind::Running;
}

// Falls back to the default port when there is no manager, no descriptor for the add-on, or no
// port configured for it.
std::uint16_t cast_addon_port(const core::AppState& state) {
  const addons::AddonDescriptor* d = addons::find_addon(kCastAddonId);
  if (!state.addon_manager || !d) return kCastAddonPort;
  return state.addon_manager->sidecar_config().port_of(*d).value_or(kCastAddonPort);
}

boost::asio::awaitable<CastAddonAnswer> cast_addon_get(const core::AppState& state, std::string path) {
  return cast_addon_request(state, std::move(path), std::nullopt);
}

// The body is turned into text before the request starts, so the JSON value need not outlive this
// call. The state reference has to stay valid until the awaitable has run.
boost::asio::awaitable<CastAddonAnswer> cast_addon_post(const core::AppState& state, std::string path,
                                                        core::Json body) {
  return cast_addon_request(state, std::move(path), core::dump_compact(body));
}

// Does nothing unless the add-on is running and has a base URL. A failure to reach it is logged
// and not thrown, so a caller in the middle of its own cleanup can go on.
boost::asio::awaitable<void> stop_svp_cast_stream(const core::AppState& state) {
  if (!state.addon_manager) co_return;
  if (addons::addon_status_by_id(*state.addon_manager, "svp").kind != addons::AddonRunState::Kind::Running) co_return;
  std::optional<std::string> base = addons::addon_base_url(*state.addon_manager, "svp");
  if (!base) co_return;
  auto client = client_of(state);
  // No stream id: the add-on's stop ends all of its streams.
  auto send = [client, url = services::sidecar_endpoint(*base, "/svp/stop")] {
    return services::post_sidecar_json(*client, url, "{}");
  };
  services::SidecarPost sent = co_await core::run_blocking(std::move(send));
  if (sent.client_error || sent.transfer_error)
    core::log::warn(kLogTarget, "[Cast] Failed to stop SVP cast stream: {}",
                    sent.client_error ? *sent.client_error : *sent.transfer_error);
}

// Takes the media by value, because the caller's copy may be gone from the session by the time the
// awaits finish. The URL is unregistered first, before anything here can suspend.
boost::asio::awaitable<void> release_cast_media(const core::AppState& state, services::CastMedia media) {
  state.cast_session->media_registry().unregister_cast_media_url(media.media_url);
  if (media.transcode_stream_id && state.transcode) {
    auto stop = [transcode = state.transcode, id = *media.transcode_stream_id] {
      transcode->remove_transcode_session(id);
    };
    // The failure ends here so that the SVP stop below still runs and a new cast is not refused
    // over the old one's transcode.
    try {
      co_await core::run_blocking(std::move(stop));
    } catch (const std::exception& e) {
      core::log::warn(kLogTarget, "[Cast] Failed to stop the cast's transcode: {}", e.what());
    }
  }
  // The id only decides whether to stop; it is not sent, so other SVP streams end as well.
  if (media.svp_stream_id) co_await stop_svp_cast_stream(state);
}

}  // namespace tessara::routes::cast
