#pragma once
// Web videos for frame-interpolated playback: whether yt-dlp sees a page's video as protected or
// live, and its download in the background with a status to poll. yt-dlp runs by its bare name through the search path, only ever for an http(s) address,
// with the end-of-options marker before the address.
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

namespace tessara::routes::svp_web {

inline constexpr std::string_view kLogTarget = "tessara_lib::routes::svp_web";

struct DrmCheckQuery {
  std::string url;
  static constexpr auto schema() { return server::record("DrmCheckQuery", server::field("url", &DrmCheckQuery::url)); }
};

struct WebPlayRequest {
  std::string url;
  std::optional<std::string> quality;
  static constexpr auto schema() {
    return server::record("WebPlayRequest", server::field("url", &WebPlayRequest::url),
                          server::field("quality", &WebPlayRequest::quality));
  }
};

// Registers the routes on the "/api/settings" group (under "/svp/web").
void register_svp_web_routes(server::RouteGroup& settings, std::shared_ptr<core::AppState> state);

// GET /svp/web/drm-check?url=
boost::asio::awaitable<server::Response> check_web_video_drm(std::shared_ptr<core::AppState> state,
                                                             server::Request& req);

// POST /svp/web/play: starts a download in the background and answers its id at once.
boost::asio::awaitable<server::Response> play_web_video(std::shared_ptr<core::AppState> state,
                                                        server::Request& req);
// GET /svp/web/status/{download_id}
boost::asio::awaitable<server::Response> web_download_status(std::shared_ptr<core::AppState> state,
                                                             server::Request& req);

// ---- pieces exposed for tests ------------------------------------------------------------------

// Whether "yt-dlp --version" starts and exits with 0. Blocking.
bool ytdlp_available();
// Refuses a blank address (400 "URL cannot be empty") and one whose scheme is not http or https.
void check_web_url(std::string_view url);
// The answer of a clean "--dump-json" run; throws AppError for output that is not JSON.
core::Json drm_answer_from_report(std::string_view stdout_text);

}  // namespace tessara::routes::svp_web
