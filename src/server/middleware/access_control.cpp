#include "server/middleware/access_control.h"

#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <array>
#include <optional>

#include "core/json.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "db/library.h"
#include "server/access_scope.h"
#include "server/cors.h"
#include "server/jwt.h"
#include "server/middleware/auth.h"
#include "core/app_state.h"

namespace tessara::server {
namespace {

// Open to everyone, whoever calls (a plain byte prefix: "/healthz" counts too).
constexpr std::array<std::string_view, 10> kPublicPrefixes = {
    "/health",          "/docs",          "/assets",          "/thumbnails",          "/icon.png",
    "/api/share/",      "/api/cast-media/", "/api/create/studio/", "/api/create/output/", "/watch/",
};

// Reachable from other machines even below a host-only prefix. An entry matches the path itself
// and everything below it ("/entry/...").
constexpr std::array<std::string_view, 17> kExemptPaths = {
    "/api/network/verify-handshake",
    "/api/network/addresses",
    "/api/settings/saved-searches",
    "/api/settings/family-mode",
    "/api/settings/video-playback",
    "/api/settings/optical-flow/stop",
    "/api/settings/svp",
    "/api/settings/whisper",
    "/api/settings/cast",
    "/api/settings/transcode",
    "/api/settings/video-info",
    "/api/settings/util",
    "/api/users/login",
    "/api/users/verify",
    "/api/users/media-token",
    "/api/device-pairing/grants",
    "/api/device-pairing/exchange",
};

// Exempt paths that other machines may also write to without a credential: the ways of getting
// one (login, pairing, the handshake) and the family lock, which checks its PIN itself. Every
// other exempt path needs a write-capable credential for anything but a read.
constexpr std::array<std::string_view, 8> kOpenWritePaths = {
    "/api/users/login",
    "/api/users/verify",
    "/api/users/media-token",
    "/api/network/verify-handshake",
    "/api/device-pairing/grants",
    "/api/device-pairing/exchange",
    "/api/settings/family-mode/lock",
    "/api/settings/family-mode/unlock",
};

constexpr std::array<std::string_view, 6> kHostOnlyPrefixes = {
    "/api/settings", "/api/network", "/api/users", "/api/direct-files", "/api/device-pairing/desktop-sessions",
    "/api/device-pairing/devices",
};
// Host-only prefixes that the local-network setting never opens.
constexpr std::array<std::string_view, 3> kNeverOpenedPrefixes = {
    "/api/direct-files",
    "/api/device-pairing/desktop-sessions",
    "/api/device-pairing/devices",
};

constexpr std::array<std::string_view, 4> kReadLikePosts = {
    "/api/users/verify",
    "/api/settings/video-info",
    "/api/settings/audio-gain",
    "/api/network/verify-handshake",
};

constexpr std::string_view kAddressesPath = "/api/network/addresses";
// An exempt read that makes this machine fetch an address the caller names: other machines need a
// header credential for it.
constexpr std::string_view kDrmCheckPath = "/api/settings/svp/web/drm-check";
constexpr std::string_view kPairingSessionsPrefix = "/api/device-pairing/desktop-sessions/";

template <std::size_t N>
bool starts_with_any(std::string_view path, const std::array<std::string_view, N>& prefixes) {
  for (auto p : prefixes)
    if (path.starts_with(p)) return true;
  return false;
}

// Equal to an entry, or the entry followed by "/" and more.
template <std::size_t N>
bool matches_entry(std::string_view path, const std::array<std::string_view, N>& entries) {
  for (auto e : entries)
    if (path.starts_with(e) && (path.size() == e.size() || path[e.size()] == '/')) return true;
  return false;
}

bool contains(const auto& list, std::string_view v) {
  for (auto e : list)
    if (e == v) return true;
  return false;
}

// Making a share session hands its item to whoever gets the link, so it is checked like any write;
// the session routes themselves stay open to anyone holding a token.
constexpr std::string_view kShareCreatePath = "/api/share/create";

bool is_public_path(std::string_view method, std::string_view path) {
  if (method == "POST" && path == kShareCreatePath) return false;
  return path == "/api" || starts_with_any(path, kPublicPrefixes);
}

bool is_read_like(std::string_view method, std::string_view path) {
  if (method == "GET" || method == "HEAD") return true;
  return method == "POST" && contains(kReadLikePosts, path);
}

bool is_exempt(std::string_view method, std::string_view path) {
  return matches_entry(path, kExemptPaths) || (method == "POST" && is_pairing_callback_path(path));
}

bool is_open_write(std::string_view method, std::string_view path) {
  return matches_entry(path, kOpenWritePaths) || (method == "POST" && is_pairing_callback_path(path));
}

std::string refusal_body(std::string_view detail, std::string_view error) {
  core::OrderedJson body = core::OrderedJson::object();
  body["detail"] = detail;
  body["error"] = error;
  return core::dump_compact(body);
}

Response refusal(unsigned status, std::string_view detail, std::string_view error) {
  return json_response(status, refusal_body(detail, error));
}

Response write_required() { return refusal(403, kWriteRequiredDetail, kWriteRequiredError); }
Response auth_required() { return refusal(401, kAuthRequiredDetail, kAuthRequiredError); }
Response host_only() { return refusal(403, kHostOnlyDetail, kHostOnlyError); }
Response cross_origin() { return refusal(403, kCrossOriginDetail, kCrossOriginError); }
Response host_not_allowed() { return refusal(403, kHostNotAllowedDetail, kHostNotAllowedError); }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_port(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return s.size() <= 5;
}

// A loopback request that changes data and names a page other than ours as its origin: a web page
// in the user's browser reaching the local server behind the user's back.
bool is_cross_site_write(const Request& req) {
  if (is_read_like(req.method, req.path)) return false;
  auto origin = req.header("Origin");
  return origin && !is_allowed_origin(*origin);
}

// The first "token=" parameter of the query, as sent (no percent-decoding).
std::optional<std::string_view> media_token_param(const Request& req) {
  if (!req.has_query) return std::nullopt;
  std::string_view q = req.query;
  while (true) {
    auto amp = q.find('&');
    std::string_view param = q.substr(0, amp);
    if (param.starts_with("token=")) return param.substr(6);
    if (amp == std::string_view::npos) return std::nullopt;
    q.remove_prefix(amp + 1);
  }
}

asio::awaitable<std::optional<Claims>> recheck_identity(Claims claims, db::DbPool pool) {
  auto job = [c = std::move(claims), p = std::move(pool)]() { return check_credential_identity(c, p); };
  co_return co_await core::run_blocking(std::move(job));
}

}  // namespace

bool is_pairing_callback_path(std::string_view path) {
  return path.size() >= 37 && path.starts_with(kPairingSessionsPrefix) &&
         (path.ends_with("/deliver") || path.ends_with("/verify"));
}

bool read_allow_settings_local_network(const std::filesystem::path& data_dir) {
  try {
    core::Json settings = core::read_settings_or_empty(data_dir);
    if (!settings.is_object()) return false;
    auto net = settings.find("network");
    if (net == settings.end() || !net->is_object()) return false;
    auto flag = net->find("allow_settings_local_network");
    return flag != net->end() && flag->is_boolean() && flag->get<bool>();
  } catch (const std::exception&) {
    return false;
  }
}

std::shared_ptr<const AccessControlState> make_access_control_state(const core::AppState& state) {
  const auto& primary = state.libraries->primary();
  return std::make_shared<const AccessControlState>(AccessControlState{state.signing_secret, primary->root, primary->pool});
}

asio::awaitable<Response> access_control_middleware(const AccessControlState& state, Request& req,
                                                    const Service& next) {
  const std::string_view method = req.method;
  const std::string_view path = req.path;

  if (method == "OPTIONS" || is_public_path(method, path)) co_return co_await next(req);

  // A request without a peer carries 0.0.0.0, which is public.
  const std::string_view scope = access_scope_for_ip(req.peer.ip);
  const bool read_like = is_read_like(method, path);
  if (scope == kScopeLocalhost) {
    if (is_cross_site_write(req)) co_return cross_origin();
    co_return co_await next(req);
  }

  // Header credential: a full (unscoped) credential whose identity still holds and whose level
  // may be used from here. Anything else is ignored silently.
  std::optional<Claims> header_claims;
  if (const std::string* auth = req.headers.find("Authorization"); auth && is_visible_ascii(*auth)) {
    if (auto token = bearer_token(*auth)) {
      if (auto claims = try_decode_jwt_claims(*token, state.signing_secret); claims && !claims->scope) {
        auto refreshed = co_await recheck_identity(std::move(*claims), state.pool);
        if (refreshed && access_level_allows_scope(refreshed->access_level, scope)) header_claims = std::move(refreshed);
      }
    }
  }

  // Media credential: only the first "token=" parameter, only for GET under /api/images/.
  bool media_accepted = false;
  if (auto token = media_token_param(req)) {
    if (method == "GET" && path.starts_with("/api/images/")) {
      if (auto claims = try_decode_jwt_claims(*token, state.signing_secret); claims && claims->scope == "media") {
        auto refreshed = co_await recheck_identity(std::move(*claims), state.pool);
        media_accepted = refreshed && access_level_allows_scope(refreshed->access_level, scope);
      }
    }
  }

  const bool authenticated = header_claims.has_value() || media_accepted;
  req.credential_accepted = authenticated;
  const bool exempt = is_exempt(method, path);
  const bool host_only_path = starts_with_any(path, kHostOnlyPrefixes);

  if (!read_like && header_claims && !header_claims->can_write) co_return write_required();

  if (!host_only_path || exempt) {
    if (authenticated) co_return co_await next(req);
    if (exempt && path != kAddressesPath && path != kDrmCheckPath && (read_like || is_open_write(method, path))) co_return co_await next(req);
    co_return auth_required();
  }

  if (starts_with_any(path, kNeverOpenedPrefixes)) co_return host_only();
  if (authenticated && scope == kScopeLocalNetwork) {
    auto read_setting = [dir = state.data_dir]() { return read_allow_settings_local_network(dir); };
    bool allowed = co_await core::run_blocking(std::move(read_setting));
    if (allowed) co_return co_await next(req);
  }
  co_return host_only();
}

bool is_allowed_loopback_host(std::string_view host, std::string_view machine_name) {
  boost::system::error_code ec;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && is_port(rest.substr(1)))) return false;
    boost::asio::ip::make_address_v6(std::string(host.substr(1, close - 1)), ec);
    return !ec;
  }
  std::string_view name = host;
  if (auto colon = name.find(':'); colon != std::string_view::npos) {
    if (!is_port(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  if (name.empty()) return false;
  boost::asio::ip::make_address_v4(std::string(name), ec);
  if (!ec) return true;
  std::string n = lower_ascii(name);
  if (n == "localhost" || (n.size() > 10 && n.ends_with(".localhost"))) return true;
  std::string machine = lower_ascii(machine_name);
  return !machine.empty() && (n == machine || n == machine + ".local");
}

std::string machine_host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

Layer loopback_host_layer(std::string machine_name) {
  return [machine = std::move(machine_name)](Service inner) -> Service {
    return [machine, inner = std::move(inner)](Request& req) -> asio::awaitable<Response> {
      if (access_scope_for_ip(req.peer.ip) == kScopeLocalhost) {
        const std::string* host = req.headers.find("Host");
        if (!host || !is_allowed_loopback_host(*host, machine)) co_return host_not_allowed();
      }
      co_return co_await inner(req);
    };
  };
}

Layer access_control_layer(std::shared_ptr<const AccessControlState> state) {
  return [state = std::move(state)](Service inner) -> Service {
    return [state, inner = std::move(inner)](Request& req) -> asio::awaitable<Response> {
      co_return co_await access_control_middleware(*state, req, inner);
    };
  };
}

Response host_only_refusal() { return host_only(); }

Service host_only_service(Service inner) {
  return [inner = std::move(inner)](Request& req) -> asio::awaitable<Response> {
    if (access_scope_for_ip(req.peer.ip) != kScopeLocalhost) co_return host_only();
    if (is_cross_site_write(req)) co_return cross_origin();
    co_return co_await inner(req);
  };
}

}  // namespace tessara::server
