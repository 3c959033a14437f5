#include "routes/svp_web/routes.h"

#include <boost/url/parse.hpp>

#include "core/app_error.h"
#include "core/runtime.h"
#include "platform/process.h"
#include "services/media/video_probe.h"
#include "services/metadata/text_decode.h"

namespace tessara::routes::svp_web {

using core::Json;

namespace {

constexpr const char* kYtDlp = "yt-dlp";

bool is_json_true(const Json& doc, const char* key) {
  if (!doc.is_object()) return false;
  auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void register_svp_web_routes(server::RouteGroup& settings, std::shared_ptr<server::AppState> state) {
  settings.get("/svp/web/drm-check", [state](server::Request& r) { return check_web_video_drm(state, r); });
}

bool ytdlp_available() {
  platform::ProcessOptions o;
  o.argv = {kYtDlp, "--version"};
  o.stdout_mode = platform::Stdio::Null;
  o.stderr_mode = platform::Stdio::Null;
  try {
    return platform::run_process(o).success();
  } catch (const platform::SpawnError&) {
    return false;
  }
}

void check_web_url(std::string_view url) {
  const std::string_view trimmed = services::trim_unicode(url);
  if (trimmed.empty()) throw core::AppError::bad_request("URL cannot be empty");
  // Only web addresses reach yt-dlp: a file:// address would read local files and a text that
  // starts with "-" would be taken as an option.
  auto parsed = boost::urls::parse_uri(trimmed);
  const bool web = parsed && (parsed->scheme_id() == boost::urls::scheme::http ||
                              parsed->scheme_id() == boost::urls::scheme::https);
  if (!web) throw core::AppError::bad_request("URL must be an http or https address");
}

Json drm_answer_from_report(std::string_view stdout_text) {
  Json doc;
  try {
    doc = Json::parse(services::from_utf8_lossy(stdout_text));
  } catch (const std::exception& e) {
    throw core::AppError::internal("Failed to parse yt-dlp JSON output: " + services::json_parser_message(e));
  }
  const bool drm = (doc.is_object() && doc.contains("drm_style")) || is_json_true(doc, "drm") ||
                   is_json_true(doc, "_has_drm");
  bool live = is_json_true(doc, "is_live");
  if (doc.is_object()) {
    auto status = doc.find("live_status");
    if (status != doc.end() && status->is_string() && (*status == "is_live" || *status == "is_upcoming")) live = true;
  }
  Json title = nullptr;
  if (doc.is_object()) {
    auto it = doc.find("title");
    if (it != doc.end() && it->is_string()) title = *it;
  }
  return Json{{"drm", drm}, {"live", live}, {"title", title}};
}

boost::asio::awaitable<server::Response> check_web_video_drm(std::shared_ptr<server::AppState>, server::Request& req) {
  const auto query = server::read_query<DrmCheckQuery>(req);
  auto available = [] { return ytdlp_available(); };
  if (!co_await core::run_blocking(available))
    throw core::AppError::service_unavailable("yt-dlp is not installed or not found in PATH");
  check_web_url(query.url);

  auto run = [url = query.url] {
    platform::ProcessOptions o;
    // The address goes as sent, after the end-of-options marker.
    o.argv = {kYtDlp, "--dump-json", "--no-playlist", "--", url};
    try {
      return platform::run_process(o);
    } catch (const platform::SpawnError& e) {
      throw core::AppError::internal(std::string("Failed to run yt-dlp: ") + e.what());
    }
  };
  platform::ProcessResult r = co_await core::run_blocking(run);
  if (!r.status.success()) {
    const std::string err = services::from_utf8_lossy(r.stderr_text);
    const std::string trimmed(services::trim_unicode(err));
    if (err.find("DRM") != std::string::npos || err.find("drm") != std::string::npos) {
      Json answer{{"drm", true}, {"live", false}, {"title", nullptr}, {"error", trimmed}};
      co_return server::json_response(200, core::dump_compact(answer));
    }
    throw core::AppError::internal("yt-dlp failed: " + trimmed);
  }
  co_return server::json_response(200, core::dump_compact(drm_answer_from_report(r.stdout_text)));
}

}  // namespace tessara::routes::svp_web
