/*
 * Asks yt-dlp about a web video, starts its download in the background and answers how far the
 * download has come. The check and play handlers first make sure that yt-dlp runs and then refuse
 * an address that is not http or https, so a missing program is reported before a bad address.
 * Playing creates a folder and a record in state->web_downloads before it spawns run_web_download,
 * which finds the record by its id; the status handler only reads that record.
 */
#include "routes/svp_web/routes.h"

#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "core/app_error.h"
#include "core/runtime.h"
#include "core/text.h"
#include "db/library.h"
#include "platform/process.h"
#include "routes/svp_web/web_download.h"
#include "services/media/video_probe.h"
#include "services/metadata/text_decode.h"

namespace tessara::routes::svp_web {

using core::Json;

namespace {

constexpr const char* kYtDlp = "yt-dlp";

// Only a JSON true counts: a missing key, null, 1 or the text "true" gives false.
bool is_json_true(const Json& doc, const char* key) {
  if (!doc.is_object()) return false;
  auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void register_svp_web_routes(server::RouteGroup& settings, std::shared_ptr<core::AppState> state) {
  settings.get("/svp/web/drm-check", [state](server::Request& r) { return check_web_video_drm(state, r); });
  settings.post("/svp/web/play", [state](server::Request& r) { return play_web_video(state, r); });
  settings.get("/svp/web/status/{download_id}", [state](server::Request& r) { return web_download_status(state, r); });
}

bool ytdlp_available() {
  platform::ProcessOptions o;
  o.argv = {kYtDlp, "--version"};
  // Only the exit status matters, so both outputs are thrown away.
  o.stdout_mode = platform::Stdio::Null;
  o.stderr_mode = platform::Stdio::Null;
  try {
    return platform::run_process(o).success();
  } catch (const platform::SpawnError&) {
    return false;
  }
}

void check_web_url(std::string_view url) {
  // Trimming serves this check only; the callers go on to use the address as it was sent.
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
    // Decoding comes first, so a stray byte that is not UTF-8 becomes a replacement character
    // instead of failing the parse.
    doc = Json::parse(services::from_utf8_lossy(stdout_text));
  } catch (const std::exception& e) {
    throw core::AppError::internal("Failed to parse yt-dlp JSON output: " + services::json_parser_message(e));
  }
  // For "drm_style" the key's presence is enough, whatever its value; the other two keys must be
  // true.
  const bool drm = (doc.is_object() && doc.contains("drm_style")) || is_json_true(doc, "drm") ||
                   is_json_true(doc, "_has_drm");
  bool live = is_json_true(doc, "is_live");
  if (doc.is_object()) {
    auto status = doc.find("live_status");
    // An announced stream counts as live too, while a status such as "was_live" leaves the answer
    // to is_live.
    if (status != doc.end() && status->is_string() && (*status == "is_live" || *status == "is_upcoming")) live = true;
  }
  Json title = nullptr;
  if (doc.is_object()) {
    auto it = doc.find("title");
    if (it != doc.end() && it->is_string()) title = *it;
  }
  return Json{{"drm", drm}, {"live", live}, {"title", title}};
}

boost::asio::awaitable<server::Response> check_web_video_drm(std::shared_ptr<core::AppState>, server::Request& req) {
  const auto query = server::read_query<DrmCheckQuery>(req);
  auto available = [] { return ytdlp_available(); };
  if (!co_await core::run_blocking(available))
    throw core::AppError::service_unavailable("yt-dlp is not installed or not found in PATH");
  check_web_url(query.url);

  auto run = [url = query.url] {
    platform::ProcessOptions o;
    // The address goes as sent, after the end-of-options marker.
    o.argv = {kYtDlp, "--dump-json", "--no-playlist", "--", url};
    // The program ran a moment ago, but this start can still fail, and the caller then gets an
    // internal error with the reason.
    try {
      return platform::run_process(o);
    } catch (const platform::SpawnError& e) {
      throw core::AppError::internal(std::string("Failed to run yt-dlp: ") + e.what());
    }
  };
  platform::ProcessResult r = co_await core::run_blocking(run);
  // A failed run can still be an answer: when its error text has "DRM" or "drm" in it, the reply
  // is a 200 with drm true and that text. Other failures become an internal error.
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

boost::asio::awaitable<server::Response> play_web_video(std::shared_ptr<core::AppState> state,
                                                        server::Request& req) {
  const auto body = server::read_json<WebPlayRequest>(req);
  auto available = [] { return ytdlp_available(); };
  if (!co_await core::run_blocking(available))
    throw core::AppError::service_unavailable(
        "yt-dlp is not installed or not found in PATH. Install it with: pip install yt-dlp");
  check_web_url(body.url);

  const std::string id = core::uuid_v4();
  // Each download writes into a folder of its own, so the scan for its file sees no other's.
  const std::filesystem::path folder = state->libraries->primary()->root / "web_downloads" / id;
  // Capturing the folder by reference works because the coroutine waits for the job, which keeps
  // its frame alive. A folder that already exists is no error for create_directories.
  auto make_folder = [&folder] {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw core::app_error_from_io(ec);
  };
  co_await core::run_blocking(make_folder);

  // The name is not checked here; format_chain downloads without a height cap for one it does not
  // know.
  const std::string quality = body.quality.value_or(std::string(kDefaultQuality));
  // The record must be in place before the spawn: run_web_download returns without starting
  // anything when it finds none, and a client may poll as soon as it has the id.
  state->web_downloads->insert(id, std::make_shared<services::WebDownload>(
                                       services::WebDownload::Fields{body.url, quality, {}, {}, 0, {}}));
  auto ex = co_await boost::asio::this_coro::executor;
  // The download outlives this handler, so it gets its own copies of the arguments. Nothing waits
  // for it; its outcome shows only in the record.
  boost::asio::co_spawn(ex, run_web_download(id, body.url, quality, folder, state), boost::asio::detached);
  co_return server::json_response(200, core::dump_compact(Json{{"download_id", id}, {"status", "downloading"}}));
}

boost::asio::awaitable<server::Response> web_download_status(std::shared_ptr<core::AppState> state,
                                                             server::Request& req) {
  const std::string id = server::path_text(req, "download_id");
  auto found = state->web_downloads->get(id);
  if (!found) throw core::AppError::not_found("Download '" + id + "' not found");
  // One read supplies the values used below, so status, progress and error belong to the same
  // moment.
  const auto f = (*found)->read();
  Json answer{{"download_id", id},
              {"status", services::web_download_status_text(f.status)},
              {"progress", std::isfinite(f.progress) ? Json(f.progress) : Json(nullptr)},
              {"filename", f.filename ? Json(*f.filename) : Json(nullptr)},
              {"error", f.error ? Json(*f.error) : Json(nullptr)}};
  co_return server::json_response(200, core::dump_compact(answer));
}

}  // namespace tessara::routes::svp_web
