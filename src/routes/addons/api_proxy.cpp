#include "routes/addons/api_proxy.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "addons/addon_lifecycle.h"
#include "core/app_error.h"
#include "online/remote_client.h"
#include "server/access_scope.h"
#include "server/middleware/access_control.h"
#include "server/middleware/auth.h"
#include "server/request_readers.h"

namespace tessara::routes::addons {

namespace {

constexpr std::string_view kCreationId = "brindle-create";

// The request headers passed to an add-on, in the order they are sent.
constexpr std::string_view kForwardedRequestHeaders[] = {"content-type", "authorization", "accept"};

// The forwarded headers present with a value of visible ASCII; the relay adds no Accept,
// Content-Type or Expect of its own.
std::vector<online::RemoteHeader> forwarded_headers(const server::Headers& headers) {
  std::vector<online::RemoteHeader> out;
  for (std::string_view name : kForwardedRequestHeaders) {
    const std::string* value = headers.find(name);
    if (value && server::is_visible_ascii(*value)) out.push_back({std::string(name), *value, name == "authorization"});
  }
  return out;
}

// The decoded path as URL text: bytes a URL path cannot hold as they are (spaces, controls, quotes,
// angle brackets, backquote, braces, non-ASCII) are percent-encoded again; everything else, '?'
// and '#' included, is joined as it stands.
std::string url_path_text(std::string_view rest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(rest.size());
  for (unsigned char c : rest) {
    const bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}';
    if (!encode) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

}  // namespace

bool is_creation_controller_path(std::string_view rest) {
  // Judged on the path the add-on will see: libcurl drops empty and dot segments before sending.
  std::vector<std::string_view> segments;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (segments.size() < 2 || segments[0] != "create") return false;
  if (segments[1] == "backend") return true;
  return segments.size() == 2 && (segments[1] == "config" || segments[1] == "setup" || segments[1] == "cancel-setup");
}

boost::asio::awaitable<server::Response> addon_api_proxy(std::shared_ptr<core::AppState> state,
                                                         server::Request& req) {
  const std::string addon_id = server::path_text(req, "addon_id");
  const std::string rest = server::path_text(req, "rest");

  if (addon_id == kCreationId) {
    if (is_creation_controller_path(rest) && server::access_scope_for_ip(req.peer.ip) != server::kScopeLocalhost)
      co_return server::host_only_refusal();
    co_await server::require_creation_access(*state, req);
    // The caller's credential is for this server, never for the studio sidecar.
    req.headers.remove("authorization");
  }

  const std::optional<std::string> base = tessara::addons::addon_base_url(*state->addon_manager, addon_id);
  if (!base) throw core::AppError::service_unavailable(fmt::format("Addon '{}' is not running or not found", addon_id));

  std::string_view trimmed = *base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  online::RemoteRequest call;
  call.url = fmt::format("{}/{}", trimmed, url_path_text(rest));
  if (req.has_query && !req.query.empty()) call.url += "?" + req.query;
  call.method = req.method;
  std::shared_ptr<const std::string> body;
  try {
    body = std::make_shared<const std::string>(co_await server::read_body_stream(req, kAddonProxyBodyLimit));
  } catch (const std::exception& e) {
    throw core::AppError::bad_request(fmt::format("Failed to read request body: {}", e.what()));
  }
  call.headers = forwarded_headers(req.headers);

  // Driven by the io context: a slow add-on holds no thread of the blocking pool while it answers.
  online::RemoteStreamResponse got;
  try {
    got = co_await online::addon_stream_client()->open_relay_async(call, std::move(body));
  } catch (const std::exception& e) {
    throw core::AppError::service_unavailable(fmt::format("Failed to reach addon '{}': {}", addon_id, e.what()));
  }
  std::string answer_body;
  try {
    while (auto piece = co_await got.body->next()) answer_body += *piece;
  } catch (const std::exception& e) {
    throw core::AppError::internal(fmt::format("Failed to read response from addon '{}': {}", addon_id, e.what()));
  }

  const int status = got.head.status;
  server::Response res(status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500u);
  for (std::string_view name : {"content-type", "content-disposition"}) {
    const std::optional<std::string> value = got.head.header(name);
    if (value && server::is_header_value_text(*value)) res.headers.set(std::string(name), *value);
  }
  res.body = std::move(answer_body);
  co_return res;
}

}  // namespace tessara::routes::addons
