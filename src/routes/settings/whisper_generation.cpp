// Subtitle generation while a video plays: POST /api/settings/whisper/generate and /whisper/stop,
// and the relays of the subtitle sidecar's growing WebVTT file and of its event stream, so a
// client never talks to the sidecar's port.
#include <cmath>
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "addons/addon_call.h"
#include "addons/addon_lifecycle.h"
#include "addons/addon_relay.h"
#include "core/app_error.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/text.h"
#include "online/remote_client.h"
#include "routes/settings/common.h"
#include "routes/settings/routes.h"
#include "server/path_gate.h"
#include "server/relayed_body.h"
#include "server/request_readers.h"
#include "services/net/http_client.h"
#include "services/tagging/sidecar_request.h"

namespace tessara::routes::settings {

using core::Json;

namespace {

constexpr std::string_view kWhisperGenerationAddonId = "whisper-subtitles";
constexpr const char* kWhisperGenerationSection = "whisper";
constexpr const char* kWhisperNotRunning = "Whisper addon is not running. Install and start it first.";
constexpr const char* kNoBase = "Whisper addon is not running";

bool whisper_addon_running(core::AppState& state) {
  return state.addon_manager &&
         addons::addon_status_by_id(*state.addon_manager, kWhisperGenerationAddonId).kind == addons::AddonRunState::Kind::Running;
}

// Called first by the handlers that need the sidecar. Unlike an SVP play, nothing here starts the
// add-on; the user is told to do so.
void require_running(core::AppState& state) {
  if (!whisper_addon_running(state)) throw core::AppError::service_unavailable(kWhisperNotRunning);
}

// Can be none even after require_running passed, because the add-on may stop between the two
// calls. Callers must therefore check the result.
std::optional<std::string> base_url(core::AppState& state) {
  if (!state.addon_manager) return std::nullopt;
  return addons::addon_base_url(*state.addon_manager, kWhisperGenerationAddonId);
}

std::shared_ptr<services::HttpClient> http_client(core::AppState& state) {
  return state.http_client ? state.http_client : services::HttpClient::with_defaults();
}

// Feeds the event stream's response body from the sidecar piece by piece. It owns the upstream
// body, so the connection is released when the response drops this source.
class UpstreamFrames final : public server::ChunkSource {
 public:
  explicit UpstreamFrames(std::unique_ptr<online::RemoteBodyStream> body) : body_(std::move(body)) {}
  boost::asio::awaitable<std::optional<std::string>> next() override {
    try {
      co_return co_await body_->next();
    } catch (const online::RemoteSendError&) {
      co_return std::nullopt;  // the sidecar went away: the relayed stream ends with it
    }
  }

 private:
  std::unique_ptr<online::RemoteBodyStream> body_;
};

}  // namespace

// Encodes one path segment for a sidecar URL. Dots are unreserved characters that percent encoding
// normally leaves alone, so the two names with a meaning in paths are written out by hand. The SVP
// relays use it too.
std::string sidecar_path_segment(std::string_view text) {
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return core::percent_encode(text);
}

// Optional fields the caller left out are omitted, not sent as null, so the sidecar can tell them
// from a given value.
Json whisper_sidecar_request(const WhisperGenerateRequest& req, const std::string& stream_id, Json config) {
  Json out{{"file_path", req.file_path}, {"stream_id", stream_id}, {"config", std::move(config)}};
  if (req.image_id) out["image_id"] = *req.image_id;
  if (req.language) out["language"] = *req.language;
  if (req.task) out["task"] = *req.task;
  // JSON has no form for NaN or infinity, so such a position is sent as null.
  if (req.start_position) out["start_position"] = std::isfinite(*req.start_position) ? Json(*req.start_position) : Json();
  return out;
}

// Starts a generation and answers with the URLs of this server's own relays. The path check, the
// settings load and the sidecar call each run as a blocking job, in that order, because the
// request body needs the results of the first two.
Reply whisper_generate(State state, server::Request& req) {
  auto request = server::read_json<WhisperGenerateRequest>(req);
  require_running(*state);

  // The sidecar gets the canonical path of a file this caller may name.
  auto gate = [state, caller = req.peer.ip, path = request.file_path] {
    return server::resolve_caller_file_path(*state, caller, path, server::video_file_not_found);
  };
  // Overwrites the path as sent, so the body built below can only hold the checked one.
  request.file_path = (co_await core::run_blocking(gate)).string();

  // The id is made here and told to the sidecar, which lets the answer name the relay URLs without
  // relying on the sidecar's reply.
  const std::string stream_id = core::uuid_v4();
  auto load = [dir = data_dir_of(*state)] { return core::load_settings_section(dir, kWhisperGenerationSection); };
  Json config = co_await core::run_blocking(load);
  const Json body = whisper_sidecar_request(request, stream_id, std::move(config));

  // Looked up only now, since the add-on may have stopped during the waits above.
  const auto base = base_url(*state);
  if (!base) throw core::AppError::service_unavailable(kWhisperNotRunning);
  addons::RelayCall call;
  call.method = "POST";
  call.url = services::sidecar_endpoint(*base, "/whisper/generate");
  // The blank "expect:" keeps libcurl from asking for a 100 Continue before it sends a larger
  // body.
  call.headers = {"Content-Type: application/json", "expect:"};
  call.body = core::dump_compact(body);
  auto job = [client = http_client(*state), call = std::move(call)] { return addons::relay_to_addon(*client, call); };
  addons::RelayAnswer got = co_await core::run_blocking(job);
  if (got.reach_error)
    throw core::AppError::service_unavailable(fmt::format("Failed to reach whisper addon: {}", *got.reach_error));
  if (got.read_error)
    throw core::AppError::service_unavailable(fmt::format("Failed to reach whisper addon: {}", *got.read_error));

  Json answer_body;
  try {
    // Parsed before the status is looked at, because an error answer carries its reason in the
    // JSON as well. An error page that is not JSON is thus reported as an invalid response.
    answer_body = Json::parse(got.body);
  } catch (const std::exception& e) {
    throw core::AppError::internal(fmt::format("Invalid response from whisper addon: {}", e.what()));
  }
  if (got.status < 200 || got.status > 299) {
    // A detail that is not a string, such as a list of validation errors, falls back to the
    // general message.
    const Json* detail = answer_body.is_object() && answer_body.contains("detail") ? &answer_body["detail"] : nullptr;
    throw core::AppError::internal(detail && detail->is_string() ? detail->get<std::string>()
                                                                 : "Unknown whisper addon error");
  }
  // A successful answer that is a list or a plain value is replaced by an empty object, since the
  // keys below can only be set on an object.
  if (!answer_body.is_object()) answer_body = Json::object();
  const std::string segment = sidecar_path_segment(stream_id);
  // Set last, so these three win over fields of the same name from the sidecar.
  answer_body["stream_id"] = stream_id;
  answer_body["vtt_url"] = fmt::format("/api/settings/whisper/vtt/{}/subtitles.vtt", segment);
  answer_body["events_url"] = fmt::format("/api/settings/whisper/events/{}", segment);
  co_return answer(answer_body);
}

// Sends an empty object and no stream id, as the request itself is not read.
Reply whisper_stop(State state, server::Request&) {
  require_running(*state);
  co_return answer(co_await addons::post_addon_json(*state, kWhisperGenerationAddonId, "/whisper/stop", Json::object()));
}

// Relays the subtitle file while it may still be growing. The sidecar's status is passed on, so an
// unknown stream keeps its own error code, but the content type is WebVTT whatever the sidecar
// sent.
Reply whisper_vtt(State state, server::Request& req) {
  const std::string stream_id = server::path_text(req, "stream_id");
  require_running(*state);
  const auto base = base_url(*state);
  if (!base) throw core::AppError::service_unavailable(kNoBase);

  // Passed on as it arrives: a long file is never gathered here first.
  online::RemoteRequest call;
  call.method = "GET";
  call.url = services::sidecar_endpoint(*base, "/whisper/vtt/" + sidecar_path_segment(stream_id) + "/subtitles.vtt");
  online::RemoteStreamResponse got;
  try {
    // Only opens the exchange and brings the head; the body is still to be read. The shared empty
    // string is the request's body.
    got = co_await online::addon_stream_client()->open_relay_async(call, std::make_shared<const std::string>());
  } catch (const std::exception& e) {
    throw core::AppError::service_unavailable(fmt::format("Failed to reach whisper addon: {}", e.what()));
  }

  const int status = got.head.status;
  server::Response res(status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500u);
  res.headers.set("Content-Type", "text/vtt; charset=utf-8");
  res.headers.set("Cache-Control", "no-cache, no-store, must-revalidate");
  res.headers.set("Access-Control-Allow-Origin", "*");
  // Until the first byte the failure can still be answered as such; after it the response ends
  // early (HTTP/1.1 short of its length or last chunk, HTTP/2 with a stream reset), never as a
  // short file that looks whole.
  try {
    res.body = co_await server::relayed_stream_body_started(got);
  } catch (const std::exception& e) {
    throw core::AppError::internal(fmt::format("Failed to read VTT response from whisper addon: {}", e.what()));
  }
  co_return res;
}

// Relays the events as they come. The status is checked before a response is built, because once a
// 200 has been sent a failure could no longer be reported as one.
Reply whisper_events(State state, server::Request& req) {
  const std::string stream_id = server::path_text(req, "stream_id");
  require_running(*state);
  const auto base = base_url(*state);
  if (!base) throw core::AppError::service_unavailable(kNoBase);

  online::RemoteRequest call;
  call.method = "GET";
  call.url = services::sidecar_endpoint(*base, "/whisper/events/" + sidecar_path_segment(stream_id));
  call.headers.push_back({"Accept", "text/event-stream", false});
  online::RemoteStreamResponse got;
  try {
    got = co_await online::addon_stream_client()->open_relay_async(call, std::make_shared<const std::string>());
  } catch (const std::exception& e) {
    throw core::AppError::service_unavailable(fmt::format("Failed to reach whisper addon SSE endpoint: {}", e.what()));
  }

  const int status = got.head.status;
  // Here an error body is gathered whole for the message, unlike the subtitle relay, which passes
  // errors through.
  if (status < 200 || status > 299) {
    std::string text;
    try {
      while (auto piece = co_await got.body->next()) text += *piece;
    } catch (const std::exception&) {
      // If reading breaks off, the partial text is dropped and the message carries the status
      // alone.
      text.clear();
    }
    throw core::AppError::internal(fmt::format("Whisper addon SSE endpoint returned {}: {}", status, text));
  }

  server::Response res(200);
  res.headers.set("Content-Type", "text/event-stream");
  res.headers.set("Cache-Control", "no-cache, no-store, must-revalidate");
  res.headers.set("Connection", "keep-alive");
  res.headers.set("Access-Control-Allow-Origin", "*");
  // Ownership of the upstream body moves into the source, so got.body must not be used after this
  // line.
  res.body = server::StreamBody{std::make_shared<UpstreamFrames>(std::move(got.body))};
  co_return res;
}

}  // namespace tessara::routes::settings
