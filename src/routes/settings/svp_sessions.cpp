// ANY /api/settings/svp/sessions and /svp/sessions/{*path}: the bounded session API of the svp
// sidecar, relayed. Opening a session is the one request the server reads: the graph is always
// the Manager's trusted snapshot, and the file must lie in a directory the caller may see.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "addons/addon_lifecycle.h"
#include "addons/addon_relay.h"
#include "core/app_error.h"
#include "core/runtime.h"
#include "routes/settings/routes.h"
#include "routes/settings/svp_relay.h"
#include "server/path_gate.h"
#include "services/desktop/svp_manager_bridge.h"
#include "server/request_readers.h"
#include "services/net/http_client.h"
#include "services/tagging/sidecar_request.h"

namespace tessara::routes::settings {

using core::Json;

namespace {

constexpr std::string_view kSvpSessionsAddonId = "svp";
constexpr std::string_view kSessionsPath = "/svp/sessions";
constexpr const char* kInvalidPath = "Invalid SVP session path";

// An HTTP token (RFC 9110): what a request line can carry as its method.
bool valid_method(std::string_view method) {
  if (method.empty()) return false;
  for (unsigned char c : method) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // The listed marks are the ones a token may hold besides letters and digits. A space or line
    // break fails here, so the method cannot split the request line.
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

// Returns -1 for a character that is no hex digit, which the decoder uses as its test.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one level only and never fails: an escape that is cut short or has a wrong digit is
// copied as plain text, so "%zz" stays "%zz".
std::string percent_decoded(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // i + 2 must still be an index inside the text, so both digits exist. For "%2F" the digits are
    // 2 and 15, giving 2 * 16 + 15 = 47, the "/" character.
    if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// The path remainder, taken undecoded and split at "/", each segment decoded and encoded again;
// a segment that names "." or ".." or hides a "/" could reach another of the sidecar's routes.
std::string sidecar_session_path(std::string_view raw) {
  // Starts from the fixed sessions path and only appends to it. "abc/frames" becomes
  // "/svp/sessions/abc/frames".
  std::string out(kSessionsPath);
  std::size_t start = 0;
  // The loop runs once per segment, empty ones included, so an empty remainder passes through once
  // and leaves a trailing "/".
  for (;;) {
    const std::size_t slash = raw.find('/', start);
    const std::string segment =
        percent_decoded(raw.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    // Tested on the decoded text, so "%2e%2e" is caught as ".." and "a%2Fb" as a hidden slash. A
    // doubly encoded "%252F" decodes to the text "%2F", which holds no slash and is encoded again
    // below.
    if (segment == "." || segment == ".." || segment.find('/') != std::string::npos)
      throw core::AppError::bad_request(kInvalidPath);
    out += '/';
    out += sidecar_path_segment(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Keeps a request with an empty query ("?" and nothing after it) apart from one without a query.
std::optional<std::string> query_of(const server::Request& req) {
  if (!req.has_query) return std::nullopt;
  return req.query;
}

}  // namespace

// Both session routes end here. The strings are taken by value because the coroutine suspends, and
// copies in its own frame stay valid however the caller built them. The add-on is started if
// needed, then the call runs as one blocking job.
Reply relay_svp_session_request(State state, std::string method, std::string sidecar_path,
                                std::optional<std::string> query, std::string body) {
  if (!state->addon_manager) throw core::AppError::service_unavailable("SVP addon is not running");
  if (addons::addon_status_by_id(*state->addon_manager, kSvpSessionsAddonId).kind != addons::AddonRunState::Kind::Running) {
    try {
      co_await addons::start_addon_sidecar(*state->addon_manager, std::string(kSvpSessionsAddonId));
    } catch (const std::runtime_error& e) {
      throw core::AppError::service_unavailable(e.what());
    }
  }
  // Read after the start above, since the address belongs to the running sidecar. It can still be
  // missing if the add-on went down in between.
  const std::optional<std::string> base = addons::addon_base_url(*state->addon_manager, kSvpSessionsAddonId);
  if (!base) throw core::AppError::service_unavailable("SVP addon is not running");
  if (!valid_method(method)) throw core::AppError::bad_request(fmt::format("Invalid request method: {}", method));

  addons::RelayCall call;
  call.method = std::move(method);
  // The sidecar path begins with "/", so slashes at the end of the base are cut to avoid a double
  // one.
  std::string root = *base;
  while (!root.empty() && root.back() == '/') root.pop_back();
  call.url = root + sidecar_path + (query ? "?" + *query : "");
  // Only the body's type goes along; blanks keep libcurl from adding headers of its own.
  call.headers = {body.empty() ? "content-type:" : "content-type: application/json", "accept:", "expect:"};
  call.body = std::move(body);
  std::shared_ptr<services::HttpClient> client = state->http_client;
  if (!client) client = services::HttpClient::with_defaults();
  auto job = [client, call = std::move(call)] { return addons::relay_to_addon(*client, call); };
  addons::RelayAnswer got = co_await core::run_blocking(job);
  // A sidecar that could not be reached is reported as unavailable; one that answered but broke
  // off while being read is an internal error.
  if (got.reach_error) throw core::AppError::service_unavailable(fmt::format("Failed to reach SVP addon: {}", *got.reach_error));
  if (got.read_error) throw core::AppError::internal(fmt::format("Failed to read SVP response: {}", *got.read_error));
  co_return svp_relayed_response(std::move(got));
}

// The returned source holds a share of the state and asks the bridge anew at each call, so a
// session opens with the graph current at that moment. No bridge and no snapshot both give none.
SvpSnapshotSource bridge_svp_snapshot(std::shared_ptr<core::AppState> state) {
  return [state = std::move(state)]() -> std::optional<SvpGraphSnapshot> {
    if (!state->svp_bridge) return std::nullopt;
    auto current = state->svp_bridge->snapshots().current_snapshot();
    if (!current) return std::nullopt;
    return SvpGraphSnapshot{current->kind, current->revision, current->path, current->sha256};
  };
}

Reply svp_sessions_root(State state, server::Request& req, SvpSnapshotSource snapshot_source) {
  std::string raw = server::read_body(req);
  // Methods other than POST open no session, so their body and query go on unread.
  if (req.method != "POST") {
    co_return co_await relay_svp_session_request(state, req.method, std::string(kSessionsPath), query_of(req),
                                                 std::move(raw));
  }
  Json body;
  try {
    body = Json::parse(raw);
  } catch (const Json::exception& e) {
    throw core::AppError::bad_request(fmt::format("Invalid session request: {}", e.what()));
  }
  // Fetched once, so kind, revision, path and hash all come from the same snapshot. Its absence is
  // reported only after the body checks, and a malformed request therefore gets its own error
  // first.
  const std::optional<SvpGraphSnapshot> snapshot = snapshot_source ? snapshot_source() : std::nullopt;
  if (!body.is_object()) throw core::AppError::bad_request("Session request must be an object");
  // Refused rather than overwritten, so a caller who tries to pick a graph learns that it has no
  // effect. The key alone is enough, even with null.
  if (body.contains("graph")) throw core::AppError::bad_request("SVP graph selection is owned by the desktop Manager bridge");
  auto file = body.find("file_path");
  if (file == body.end() || !file->is_string()) throw core::AppError::bad_request("file_path is required");
  if (!snapshot) throw core::AppError::service_unavailable("No trusted SVP Manager graph is available");
  // Keys ascend in byte order, which is also the record's own order.
  body["graph"] = Json{{"kind", snapshot->kind},
                       {"revision", snapshot->revision},
                       {"snapshot_path", snapshot->snapshot_path},
                       {"snapshot_sha256", snapshot->snapshot_sha256}};

  // The sidecar only ever gets a file this caller may name, in its canonical spelling.
  auto gate = [state, caller = req.peer.ip, path = file->get<std::string>()] {
    return server::resolve_caller_file_path(*state, caller, path);
  };
  *file = (co_await core::run_blocking(gate)).string();
  std::string sent;
  try {
    // Strict mode throws on text that is not valid UTF-8, which a file path can contain. Replacing
    // the bad bytes would send the sidecar the name of a different file.
    sent = body.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    throw core::AppError::internal(fmt::format("Failed to encode session request: {}", e.what()));
  }
  co_return co_await relay_svp_session_request(state, "POST", std::string(kSessionsPath), query_of(req),
                                               std::move(sent));
}

// The remainder is checked and rebuilt before the body is read. The body itself is passed on
// without being parsed.
Reply svp_sessions_path(State state, server::Request& req) {
  const std::string* rest = req.param("path");
  const std::string sidecar_path = sidecar_session_path(rest ? *rest : std::string());
  std::string raw = server::read_body(req);
  co_return co_await relay_svp_session_request(state, req.method, sidecar_path, query_of(req), std::move(raw));
}

}  // namespace tessara::routes::settings
