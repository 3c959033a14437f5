#include "routes/addons/api_proxy.h"

#include <curl/curl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "addons/addon_lifecycle.h"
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

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct ProxyCall {
  std::string method;
  std::string url;
  std::vector<std::string> headers;  // "name: value" lines
  std::string body;
};

struct ProxyAnswer {
  long status = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> content_disposition;
  std::string body;
  // The transfer failed before the head of the final answer arrived, or while its body was read.
  std::optional<std::string> reach_error;
  std::optional<std::string> read_error;
};

// Watches the heads libcurl reports (interim and redirect answers included) to tell a failure
// before the final answer's head from one while its body is read.
struct Transfer {
  ProxyAnswer* out;
  long status = 0;
  bool location = false;
  bool head_done = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    t->head_done = false;
    t->location = false;
    t->status = 0;
    t->out->content_type.reset();
    t->out->content_disposition.reset();
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      long v = 0;
      for (char c : code) v = (c >= '0' && c <= '9') ? v * 10 + (c - '0') : v;
      t->status = v;
    }
    return bytes;
  }
  std::string_view body = trim(line);
  if (body.empty()) {
    const bool interim = t->status < 200;
    const bool followed = t->status >= 300 && t->status <= 399 && t->location;
    if (!interim && !followed) t->head_done = true;
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim(line.substr(colon + 1));
  if (server::iequals(name, "location")) t->location = true;
  if (server::iequals(name, "content-type") && !t->out->content_type) t->out->content_type = std::string(value);
  if (server::iequals(name, "content-disposition") && !t->out->content_disposition)
    t->out->content_disposition = std::string(value);
  return bytes;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->out->body.append(data, size * n);
  return size * n;
}

ProxyAnswer send_to_addon(const services::HttpClient& client, const ProxyCall& call) {
  ProxyAnswer out;
  services::CurlEasy handle = client.make_handle();
  if (!handle) {
    out.reach_error = "libcurl could not create a transfer handle";
    return out;
  }
  CURL* h = static_cast<CURL*>(handle.get());
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_slist* list = nullptr;
  for (const auto& line : call.headers) list = curl_slist_append(list, line.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
  Transfer transfer{&out};

  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  // The sidecars listen on loopback: a proxy from the environment must not stand in between.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (call.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (call.method == "GET" && call.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (!call.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string text = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    (transfer.head_done ? out.read_error : out.reach_error) = std::move(text);
    return out;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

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
  ProxyCall call;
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
  auto job = [client, call = std::move(call)] { return send_to_addon(*client, call); };
  ProxyAnswer answer = co_await core::run_blocking(job);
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
