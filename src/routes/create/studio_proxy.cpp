#include "routes/create/studio_proxy.h"

#include <exception>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "addons/addon_lifecycle.h"
#include "core/app_error.h"
#include "online/remote_client.h"
#include "server/loopback_relay.h"
#include "server/relayed_body.h"
#include "server/request_readers.h"
#include "server/router.h"
#include "core/app_state.h"

namespace tessara::routes::create {

namespace {

constexpr std::size_t kMaxIdentifier = 128;

// Request headers of the browser that reach the add-on, in this order.
constexpr std::string_view kForwardedStudioHeaders[] = {"content-type", "accept", "range"};

// Response headers of the add-on that reach the browser (the length travels with the body).
constexpr std::string_view kPassedResponseHeaders[] = {"content-type", "content-disposition", "content-range",
                                                       "accept-ranges"};

// Answers of at most this announced length are read whole before they are passed on, so that the
// body leaves with its head in one write (most of the studio's requests are small JSON answers).
constexpr std::uint64_t kWholeAnswerLimit = 64 * 1024;

// What arrived of a small answer that ended early or failed: the bytes that came, then the failure,
// so the connection ends short of the announced length as it would have while streaming.
class CutShortBody final : public server::ChunkSource {
 public:
  CutShortBody(std::string prefix, std::exception_ptr failure) : prefix_(std::move(prefix)), failure_(failure) {}
  boost::asio::awaitable<std::optional<std::string>> next() override {
    if (!prefix_.empty()) co_return std::exchange(prefix_, std::string());
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    co_return std::nullopt;
  }

 private:
  std::string prefix_;
  std::exception_ptr failure_;
};

// `res` (from studio_upstream_response) with a body of known length up to the limit read whole.
boost::asio::awaitable<server::Response> read_small_answer(server::Response res, bool head_only) {
  auto* stream = std::get_if<server::StreamBody>(&res.body);
  const bool no_body = res.status < 200 || res.status == 204 || res.status == 304;
  if (head_only || no_body || !stream || !stream->source || !stream->length ||
      *stream->length > kWholeAnswerLimit)
    co_return res;
  const std::uint64_t length = *stream->length;
  std::string whole;
  std::exception_ptr failure;
  try {
    // To the end of the answer, so that the add-on's connection is left in step.
    while (whole.size() <= length) {
      std::optional<std::string> piece = co_await stream->source->next();
      if (!piece) break;
      whole += *piece;
    }
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (whole.size() > length) whole.resize(static_cast<std::size_t>(length));  // framing stops at the length
  if (!failure && whole.size() == length) {
    res.body = std::move(whole);
  } else {
    res.body = server::StreamBody{std::make_shared<CutShortBody>(std::move(whole), failure), length};
  }
  co_return res;
}

struct Studio {
  std::shared_ptr<core::AppState> state;
  std::shared_ptr<online::RemoteClient> client;
  std::string client_error;
  StudioProxyOptions options;

  std::string base_url() const {
    std::optional<std::string> base;
    if (state->addon_manager) base = tessara::addons::addon_base_url(*state->addon_manager, kCreationAddonId);
    if (!base) throw core::AppError::service_unavailable(std::string(kCreationNotRunning));
    return *base;
  }

  // Opens the add-on request and waits for its head; a failure before the head is `unreachable`.
  // `own_connection` (outputs): a GET or HEAD without body to the add-on on this machine goes over a
  // connection of its own, driven on the request's own executor, whose body moves between the
  // sockets without being copied here. The studio's own pages and calls keep the shared client.
  boost::asio::awaitable<server::Response> forward(online::RemoteRequest request,
                                                   std::shared_ptr<const std::string> body,
                                                   std::string_view unreachable, bool own_connection = false) const {
    online::RelayOptions relay;
    // The add-on's redirects are its answer; the path stays below the studio prefix as sent.
    relay.follow_redirects = false;
    relay.path_as_is = true;
    std::optional<online::RemoteStreamResponse> answer;
    try {
      if (own_connection && server::is_loopback_http(request.url)) {
        answer.emplace(co_await server::open_loopback_relay(request, options.connect_timeout));
      } else {
        if (!client) throw online::RemoteSendError(client_error, true);
        answer.emplace(co_await client->open_relay_async(request, std::move(body), relay));
      }
    } catch (const std::exception&) {
      // Not logged: the address holds the session's capability.
      answer.reset();
    }
    if (!answer) throw core::AppError::service_unavailable(std::string(unreachable));
    co_return co_await read_small_answer(studio_upstream_response(std::move(*answer)), request.method == "HEAD");
  }

  static void copy_header(const server::Request& req, std::string_view name, online::RemoteRequest& out) {
    const std::string* value = req.headers.find(name);
    if (value && server::is_header_value_text(*value)) out.headers.push_back({std::string(name), *value, false});
  }

  static std::string query_suffix(const server::Request& req) { return req.has_query ? "?" + req.query : ""; }

  boost::asio::awaitable<server::Response> studio_http(server::Request& req, const std::string& session_id,
                                                       std::string_view rest) const {
    const std::string base = base_url();
    online::RemoteRequest request;
    request.method = req.method;
    request.url = fmt::format("{}/studio/{}/{}{}", base, session_id, rest, query_suffix(req));
    request.headers.push_back({std::string(kStudioPrefixHeader), studio_path_prefix(session_id, req.headers), false});
    for (std::string_view name : kForwardedStudioHeaders) copy_header(req, name, request);

    std::shared_ptr<const std::string> body;
    try {
      body = std::make_shared<const std::string>(co_await server::read_body_stream(req, kStudioUploadLimit));
    } catch (const std::exception&) {
      throw core::AppError::bad_request("Studio upload is too large");
    }
    co_return co_await forward(std::move(request), std::move(body), "Could not reach Brindle Create");
  }

  boost::asio::awaitable<server::Response> studio_socket(server::Request& req, const std::string& session_id) const {
    if (!server::is_websocket_upgrade(req)) throw core::AppError::bad_request("Expected a WebSocket upgrade");
    std::string prefix = studio_path_prefix(session_id, req.headers);
    const std::string base = base_url();
    std::vector<std::string> candidates;
    candidates.push_back(fmt::format("{}/studio/{}/ws{}", base, session_id, query_suffix(req)));
    co_return co_await server::connect_creation_websocket(req, std::move(candidates), std::move(prefix), std::nullopt,
                                                          options.websocket);
  }

  boost::asio::awaitable<server::Response> output(server::Request& req) const {
    const std::string* session_id = req.param("session_id");
    const std::string* output_id = req.param("output_id");
    if (!session_id || !is_studio_identifier(*session_id) || !output_id || !is_studio_identifier(*output_id))
      throw core::AppError::bad_request(std::string(kInvalidGenerationOutput));
    const std::string base = base_url();
    online::RemoteRequest request;
    request.method = req.method == "HEAD" ? "HEAD" : "GET";
    request.url = fmt::format("{}/create/sessions/{}/outputs/{}", base, *session_id, *output_id);
    copy_header(req, "range", request);
    co_return co_await forward(std::move(request), nullptr, "Could not load generation output", true);
  }
};

const std::string& checked_session(const server::Request& req) {
  const std::string* id = req.param("session_id");
  if (!id || !is_studio_identifier(*id)) throw core::AppError::bad_request(std::string(kInvalidStudioCapability));
  return *id;
}

}  // namespace

bool is_studio_identifier(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdentifier) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string studio_path_prefix(std::string_view session_id, const server::Headers& headers) {
  std::string plain = fmt::format("/api/create/studio/{}/", session_id);
  const std::string* sent = headers.find(kStudioPrefixHeader);
  // The remote form is all printable ASCII, so an equal value carries no other bytes.
  if (sent && *sent == "/remote" + plain) return *sent;
  return plain;
}

server::Response studio_upstream_response(online::RemoteStreamResponse answer) {
  const int status = answer.head.status;
  server::Response res(status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 502u);
  for (std::string_view name : kPassedResponseHeaders) {
    const auto value = answer.head.header(name);
    if (value && server::is_header_value_text(*value)) res.headers.set(std::string(name), *value);
  }
  res.headers.set("cache-control", "no-store");
  res.headers.set("referrer-policy", "no-referrer");
  res.headers.set("x-content-type-options", "nosniff");
  res.body = server::relayed_stream_body(answer);
  return res;
}

void register_studio_routes(server::RouteGroup& group, std::shared_ptr<core::AppState> state,
                            StudioProxyOptions options) {
  auto studio = std::make_shared<Studio>();
  studio->state = std::move(state);
  studio->options = std::move(options);
  online::RemoteClientSettings settings;
  settings.connect_timeout = studio->options.connect_timeout;
  try {
    studio->client = std::make_shared<online::RemoteClient>(std::move(settings));
  } catch (const std::exception& e) {
    studio->client_error = e.what();
  }
  const server::RouteOptions streamed{server::BodyMode::Stream};

  group.any(
      "/studio/{session_id}/",
      [studio](server::Request& req) -> boost::asio::awaitable<server::Response> {
        const std::string& id = checked_session(req);
        co_return co_await studio->studio_http(req, id, "");
      },
      streamed);
  group.any(
      "/studio/{session_id}/{*rest}",
      [studio](server::Request& req) -> boost::asio::awaitable<server::Response> {
        const std::string& id = checked_session(req);
        const std::string* rest = req.param("rest");
        if (*rest == "ws") co_return co_await studio->studio_socket(req, id);
        co_return co_await studio->studio_http(req, id, *rest);
      },
      streamed);
  // Paths the two routes above cannot take apart (an empty id, a missing slash).
  group.any(
      "/studio/{*unsplit}",
      [](server::Request& req) -> boost::asio::awaitable<server::Response> {
        const std::string& unsplit = *req.param("unsplit");
        if (is_studio_identifier(unsplit)) co_return server::empty_response(404);
        co_return server::api_error_response(core::AppError::bad_request(std::string(kInvalidStudioCapability)));
      },
      streamed);
  group.get("/output/{session_id}/{output_id}",
            [studio](server::Request& req) -> boost::asio::awaitable<server::Response> {
              co_return co_await studio->output(req);
            });
  group.get("/output/{*unsplit}", [](server::Request&) -> boost::asio::awaitable<server::Response> {
    co_return server::api_error_response(core::AppError::bad_request(std::string(kInvalidGenerationOutput)));
  });
}

}  // namespace tessara::routes::create
