/*
 * Forwards a request to a configured upstream server and relays its answer. Proxy::handle copies
 * the target under its lock, sends studio WebSocket paths to connect_creation_websocket, and
 * otherwise reads the whole body, builds the upstream request and tries the primary URL, then the
 * fallback if sending throws. The request URLs it logs pass through redact_token_params first.
 * remote_server_proxy builds one Proxy that the returned handler shares between requests; handle
 * is const and keeps its per-request state in locals.
 */
#include "server/remote_server_proxy.h"

#include <cctype>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "online/remote_client.h"
#include "server/relayed_body.h"
#include "server/request_readers.h"
#include "core/app_state.h"
#include "services/net/remote_proxy.h"

namespace tessara::server {

namespace {

constexpr const char* kRemoteServerProxyTarget = "tessara_lib::server";
constexpr std::string_view kStudioPath = "/api/create/studio/";
constexpr std::size_t kMaxSessionId = 128;

// Headers that belong to one connection, never passed on in either direction.
bool is_hop_by_hop(std::string_view name) {
  for (std::string_view h : {"Connection", "Keep-Alive", "Transfer-Encoding", "TE", "Trailer", "Upgrade"})
    if (iequals(name, h)) return true;
  return name.size() >= 6 && iequals(name.substr(0, 6), "Proxy-");
}

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool tchar = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                               std::string_view::npos;
    if (!tchar) return false;
  }
  return true;
}

// The caller's headers for the upstream: names in order of first appearance, the values of one
// name together. Host and the connection's own headers stay here; the client frames the body.
std::vector<online::RemoteHeader> forwarded_headers(const Headers& headers) {
  std::vector<online::RemoteHeader> out;
  std::vector<std::string_view> seen;
  for (const auto& [name, value] : headers.fields()) {
    bool done = false;
    // A name is handled once, at its first appearance, and takes all its values along: A:1, B:2,
    // A:3 goes out as A:1, A:3, B:2.
    for (auto s : seen) done = done || iequals(s, name);
    if (done) continue;
    seen.push_back(name);
    if (iequals(name, "Host") || iequals(name, "Content-Length") || is_hop_by_hop(name)) continue;
    for (auto v : headers.all(name))
      if (is_header_value_text(v)) out.push_back({name, std::string(v), iequals(name, "Authorization")});
  }
  return out;
}

Response relayed_answer(online::RemoteStreamResponse answer) {
  const int status = answer.head.status;
  // An upstream status outside 100 to 999 is not passed on; the caller sees 502 instead.
  Response res(status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 502u);
  for (const auto& [name, value] : answer.head.headers) {
    // Content-Length is left out here because relayed_stream_body carries the length along with
    // the body.
    if (iequals(name, "Content-Length") || is_hop_by_hop(name) || !is_header_name(name) || !is_header_value_text(value))
      continue;
    // Of a repeated header only the last value stays.
    res.headers.set(name, value);
  }
  res.body = relayed_stream_body(answer);
  return res;
}

struct Proxy {
  std::shared_ptr<services::RemoteProxy> target;
  std::shared_ptr<online::RemoteClient> client;
  std::string client_error;  // why no client could be made
  RemoteServerProxyOptions options;

  asio::awaitable<online::RemoteStreamResponse> send(online::RemoteRequest request,
                                                     const std::shared_ptr<const std::string>& body) const {
    // Thrown instead of checked in handle, so a client that could not be made ends in the same 502
    // answers as a failed send.
    if (!client) throw online::RemoteSendError(client_error, true);
    co_return co_await client->open_relay_async(request, body);
  }

  asio::awaitable<Response> handle(Request& req) const {
    services::RemoteProxyTarget upstream;
    {
      // The lock covers only the copy: no network wait happens while it is held, and a target
      // changed meanwhile cannot mix two configurations within one request.
      auto guard = co_await target->lock().lock_shared();
      if (!target->target()) co_return text_response(502, "No remote server configured");
      upstream = *target->target();
    }

    const std::string& path = req.mount_path;
    const std::string query = req.has_query ? "?" + req.query : std::string();
    std::optional<std::string> prefix;
    // For /api/create/studio/ab1/ws the prefix is /remote/api/create/studio/ab1/, the path under
    // which the caller reaches the session here.
    if (auto id = studio_session_id(path)) prefix = fmt::format("/remote/api/create/studio/{}/", *id);

    if (prefix && path.ends_with("/ws")) {
      if (!is_websocket_upgrade(req)) co_return text_response(400, "Expected a WebSocket upgrade");
      std::vector<std::string> candidates{upstream.url + path + query};
      if (upstream.fallback_url) candidates.push_back(*upstream.fallback_url + path + query);
      co_return co_await connect_creation_websocket(req, std::move(candidates), prefix, upstream.token,
                                                    options.websocket);
    }

    online::RemoteRequest request;
    request.method = req.method;
    request.headers = forwarded_headers(req.headers);
    // The stream can be read only once, so the body is held in full and shared by both attempts.
    std::shared_ptr<const std::string> body;
    try {
      body = std::make_shared<const std::string>(co_await read_body_stream(req, options.body_limit));
    } catch (const std::exception& e) {
      co_return text_response(400, fmt::format("Failed to read request body: {}", e.what()));
    }
    if (upstream.token) {
      const std::string value = "Bearer " + *upstream.token;
      if (is_header_value_text(value))
        request.headers.push_back({"Authorization", value, true});
      else
        request.build_error = "failed to build the request: the Authorization value is not a valid header value";
    }
    if (prefix) request.headers.push_back({"x-bhz-studio-prefix", *prefix, false});

    request.url = upstream.url + path + query;
    std::string primary_error;
    try {
      // Only an exception leads to the fallback. An upstream answer with an error status, such as
      // 500, is relayed as it is, and a body that breaks off later is past this try block.
      co_return relayed_answer(co_await send(request, body));
    } catch (const std::exception& e) {
      primary_error = e.what();
    }
    core::log::warn(kRemoteServerProxyTarget, "[Proxy] Primary {} failed: {}", redact_token_params(request.url), primary_error);
    if (!upstream.fallback_url) co_return text_response(502, fmt::format("Proxy error: {}", primary_error));

    request.url = *upstream.fallback_url + path + query;
    std::string fallback_error;
    try {
      Response res = relayed_answer(co_await send(request, body));
      core::log::info(kRemoteServerProxyTarget, "[Proxy] Recovered via fallback {}", redact_token_params(request.url));
      co_return res;
    } catch (const std::exception& e) {
      fallback_error = e.what();
    }
    core::log::error(kRemoteServerProxyTarget, "[Proxy] Fallback {} also failed: {}", redact_token_params(request.url), fallback_error);
    co_return text_response(502,
                            fmt::format("Proxy error (primary + fallback): {} / {}", primary_error, fallback_error));
  }
};

}  // namespace

std::optional<std::string_view> studio_session_id(std::string_view path) {
  if (path.size() < kStudioPath.size() || !path.starts_with(kStudioPath)) return std::nullopt;
  std::string_view id = path.substr(kStudioPath.size());
  // Without a further slash, find gives npos and the whole rest is the id. The returned view
  // points into `path`, which must outlive it.
  id = id.substr(0, id.find('/'));
  if (id.empty() || id.size() > kMaxSessionId) return std::nullopt;
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '-' && c != '_') return std::nullopt;
  return id;
}

std::string redact_token_params(std::string_view url) {
  std::string out(url);
  const auto query = out.find('?');
  if (query == std::string::npos) return out;
  std::size_t at = query + 1;
  while (at < out.size() && out[at] != '#') {
    std::size_t end = out.find_first_of("&#", at);
    if (end == std::string::npos) end = out.size();
    // In /x?token=abc&b=1 the parameter spans 3 to 12; abc is replaced from 9 on, and end moves to
    // 19, the & after the marker.
    if (std::string_view(out).substr(at, end - at).starts_with("token=")) {
      out.replace(at + 6, end - at - 6, "[REDACTED]");
      // 6 is the length of "token=" and 10 that of the marker; both numbers must follow any change
      // of those texts.
      end = at + 6 + 10;
    }
    // Stopping on # or at the end of the text ends the loop, so a fragment is left untouched.
    at = end < out.size() && out[end] == '&' ? end + 1 : end;
  }
  return out;
}

Service remote_server_proxy(std::shared_ptr<services::RemoteProxy> target, RemoteServerProxyOptions options) {
  auto proxy = std::make_shared<Proxy>();
  proxy->target = std::move(target);
  proxy->options = std::move(options);
  online::RemoteClientSettings settings;
  settings.connect_timeout = proxy->options.connect_timeout;
  settings.ca_file = proxy->options.ca_file;
  // The user's own server, reached as the rest of the desktop reaches the network.
  settings.system_proxy = true;
  // A failure here is stored, not thrown, so the handler can still be built; it shows up in the
  // answer once a request is sent.
  try {
    proxy->client = std::make_shared<online::RemoteClient>(std::move(settings));
  } catch (const std::exception& e) {
    proxy->client_error = e.what();
  }
  // The coroutine reads `proxy` through the closure, so the handler object must outlive each
  // answer still in progress.
  return [proxy](Request& req) -> asio::awaitable<Response> { co_return co_await proxy->handle(req); };
}

Service remote_server_proxy(const std::shared_ptr<core::AppState>& state, RemoteServerProxyOptions options) {
  return remote_server_proxy(state->remote_proxy, std::move(options));
}

}  // namespace tessara::server
