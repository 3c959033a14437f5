#include "routes/addons/api_proxy.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "addons/addon_lifecycle.h"
#include "addons/addon_relay.h"
#include "core/app_error.h"
#include "core/runtime.h"
#include "server/access_scope.h"
#include "server/middleware/access_control.h"
#include "server/middleware/auth.h"
#include "server/request_readers.h"
#include "services/net/http_client.h"

namespace tessara::routes::addons {

namespace {

constexpr std::string_view kCreationId = "brindle-create";

// The request headers passed to an add-on, in the order they are sent.
constexpr std::string_view kForwardedRequestHeaders[] = {"content-type", "authorization", "accept"};

// The request lines sent to the add-on: the forwarded headers, and blanks that keep libcurl from
// adding an Accept, a form Content-Type or an Expect of its own.
std::vector<std::string> forwarded_headers(const server::Headers& headers) {
  std::vector<std::string> out;
  for (std::string_view name : kForwardedRequestHeaders) {
    const std::string* value = headers.find(name);
    if (value && server::is_visible_ascii(*value)) {
      // "name;" is libcurl's form for a header sent with an empty value.
      out.push_back(value->empty() ? std::string(name) + ";" : fmt::format("{}: {}", name, *value));
    } else if (name != "authorization") {
      out.push_back(std::string(name) + ":");
    }
  }
  out.push_back("expect:");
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

boost::asio::awaitable<server::Response> addon_api_proxy(std::shared_ptr<server::AppState> state,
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
  tessara::addons::RelayCall call;
  call.url = fmt::format("{}/{}", trimmed, url_path_text(rest));
  if (req.has_query && !req.query.empty()) call.url += "?" + req.query;
  call.method = req.method;
  try {
    call.body = co_await server::read_body_stream(req, kAddonProxyBodyLimit);
  } catch (const std::exception& e) {
    throw core::AppError::bad_request(fmt::format("Failed to read request body: {}", e.what()));
  }
  call.headers = forwarded_headers(req.headers);

  std::shared_ptr<services::HttpClient> client = state->http_client;
  if (!client) client = services::HttpClient::with_defaults();
  auto job = [client, call = std::move(call)] { return tessara::addons::relay_to_addon(*client, call); };
  tessara::addons::RelayAnswer answer = co_await core::run_blocking(job);
  if (answer.reach_error)
    throw core::AppError::service_unavailable(fmt::format("Failed to reach addon '{}': {}", addon_id, *answer.reach_error));
  if (answer.read_error)
    throw core::AppError::internal(
        fmt::format("Failed to read response from addon '{}': {}", addon_id, *answer.read_error));

  server::Response res(answer.status >= 100 && answer.status <= 999 ? static_cast<unsigned>(answer.status) : 500u);
  if (answer.content_type && server::is_header_value_text(*answer.content_type))
    res.headers.set("content-type", *answer.content_type);
  if (answer.content_disposition && server::is_header_value_text(*answer.content_disposition))
    res.headers.set("content-disposition", *answer.content_disposition);
  res.body = std::move(answer.body);
  co_return res;
}

}  // namespace tessara::routes::addons
