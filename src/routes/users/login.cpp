#include "routes/users/login.h"

#include <chrono>
#include <optional>
#include <utility>

#include "core/app_error.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/time.h"
#include "db/library.h"
#include "routes/users/primary_db.h"
#include "server/access_scope.h"
#include "server/jwt.h"
#include "server/middleware/auth.h"
#include "server/request_readers.h"
#include "services/accounts/rate_limiter.h"
#include "services/accounts/secret_hash.h"

namespace tessara::routes::users {
namespace {

constexpr std::uint32_t kLoginAttempts = 5;
constexpr std::uint64_t kLoginWindowSeconds = 900;
constexpr std::string_view kBadLoginText = "Invalid username or password";

struct LoginRequest {
  std::string username;
  std::string password;
  static constexpr auto schema() {
    return server::record("LoginRequest", server::field("username", &LoginRequest::username),
                          server::field("password", &LoginRequest::password));
  }
};

struct VerifyTokenRequest {
  std::string token;
  static constexpr auto schema() {
    return server::record("VerifyTokenRequest", server::field("token", &VerifyTokenRequest::token));
  }
};

std::string sign(const server::Claims& claims, std::string_view secret) {
  try {
    return server::encode_access_token(server::JwtHeader{}, claims, server::HmacKey::from_secret(secret));
  } catch (const std::exception& e) {
    throw core::AppError::internal(std::string("JWT error: ") + e.what());
  }
}

core::OrderedJson user_json(const server::Claims& c) {
  core::OrderedJson u;
  u["access_level"] = c.access_level;
  u["can_write"] = c.can_write;
  u["id"] = c.user_id;
  u["username"] = c.username;
  return u;
}

// A hash made like the stored ones, checked when no account has the name: a name that exists and
// one that does not then take the same time to refuse.
const std::string& unknown_account_hash() {
  static const std::string hash = services::hash_secret("no account has this name", services::SecretKind::Password);
  return hash;
}

// The account check and token of one login, on the blocking pool.
core::OrderedJson login_job(const core::AppState& state, const LoginRequest& body, const std::string& secret) {
  auto conn = detail::checkout_primary(state);
  server::Claims row;
  std::string stored_hash;
  bool active = false;
  bool found = false;
  try {
    auto st = conn->prepare_cached(
        "SELECT id, username, password_hash, is_active, access_level, can_write FROM users WHERE username = ?1");
    st.bind(1, body.username);
    if (st.step()) {
      row.user_id = st.get<std::int64_t>(0);
      row.username = st.get<std::string>(1);
      stored_hash = st.get<std::string>(2);
      active = st.get<bool>(3);
      row.access_level = st.get<std::string>(4);
      row.can_write = st.get<bool>(5);
      found = true;
    }
  } catch (const std::exception&) {
    found = false;
  }
  if (!found) {
    (void)services::verify_secret(body.password, unknown_account_hash());
    throw core::AppError::unauthorized(std::string(kBadLoginText));
  }
  if (!active) throw core::AppError::unauthorized("Account is disabled");
  if (!services::verify_secret(body.password, stored_hash))
    throw core::AppError::unauthorized(std::string(kBadLoginText));
  try {
    auto up = conn->prepare_cached("UPDATE users SET last_login = ?1 WHERE id = ?2");
    up.bind(1, core::rfc3339_now());
    up.bind(2, row.user_id);
    up.step();
  } catch (const std::exception&) {
    // A failed stamp leaves the column as it was and does not fail the login.
  }
  core::OrderedJson out;
  out["success"] = true;
  out["token"] = issue_login_token(row.user_id, row.username, row.access_level, row.can_write, secret);
  out["user"] = user_json(row);
  return out;
}

}  // namespace

// Any local program can send X-Forwarded-For, and with a fresh address in each request it would
// never be limited: the limiter counts the connection's own peer only.
std::string login_client_address(const server::Request& req) { return req.peer.ip.to_string(); }

std::string issue_login_token(std::int64_t user_id, std::string_view username, std::string_view access_level,
                              bool can_write, std::string_view signing_secret) {
  server::Claims c;
  c.user_id = user_id;
  c.username = std::string(username);
  c.access_level = std::string(access_level);
  c.can_write = can_write;
  c.exp = core::unix_seconds_now() + kLoginTokenSeconds;
  return sign(c, signing_secret);
}

boost::asio::awaitable<server::Response> login(std::shared_ptr<core::AppState> state, server::Request& req) {
  auto body = server::read_json<LoginRequest>(req);
  services::rate_limit_check(*state->rate_limiter, "login:" + login_client_address(req), kLoginAttempts,
                             kLoginWindowSeconds);
  // Failed logins are also limited per account, so guesses spread over many addresses add up. The
  // person at this machine is neither counted nor locked out by that count: peers on the network
  // could otherwise lock the host out of its own accounts at will.
  const bool counted = server::access_scope_for_ip(req.peer.ip) != server::kScopeLocalhost;
  const std::string account_key = "login-account:" + body.username;
  if (counted) state->rate_limiter->check_unrecorded(account_key, kLoginAttempts, kLoginWindowSeconds);
  auto job = [state, body = std::move(body), secret = state->signing_secret] { return login_job(*state, body, secret); };
  core::OrderedJson out;
  try {
    out = co_await core::run_blocking(std::move(job));
  } catch (const core::AppError& e) {
    if (counted && e.status() == 401) state->rate_limiter->record(account_key, kLoginWindowSeconds);
    throw;
  }
  co_return server::json_response(200, core::dump_compact(out));
}

// Beyond signature and expiry, the account or device behind the token must still hold, and the
// answer names its current name, level and write flag.
boost::asio::awaitable<server::Response> verify_token(std::shared_ptr<core::AppState> state, server::Request& req) {
  auto body = server::read_json<VerifyTokenRequest>(req);
  server::Claims claims = server::decode_jwt_claims(body.token, state->signing_secret);
  auto recheck = [state, claims = std::move(claims)] {
    return server::check_credential_identity(claims, state->libraries->primary()->pool);
  };
  auto current = co_await core::run_blocking(std::move(recheck));
  if (!current) throw core::AppError::unauthorized(std::string(server::kInvalidTokenText));
  core::OrderedJson out;
  out["user"] = user_json(*current);
  out["valid"] = true;
  co_return server::json_response(200, core::dump_compact(out));
}

boost::asio::awaitable<server::Response> issue_media_token(std::shared_ptr<core::AppState> state,
                                                           server::Request& req) {
  auto auth = co_await server::require_bearer_auth(req.headers, state->signing_secret, *state);
  if (!auth) throw core::AppError::unauthorized(auth.error);
  server::Claims c = *auth.claims;
  c.can_write = false;
  c.exp = core::unix_seconds_now() + kMediaTokenSeconds;
  c.scope = "media";
  core::OrderedJson out;
  out["expires_in"] = kMediaTokenSeconds;
  out["token"] = sign(c, state->signing_secret);
  co_return server::json_response(200, core::dump_compact(out));
}

void register_login_routes(server::RouteGroup& users, std::shared_ptr<core::AppState> state) {
  // Open to every caller without a credential: small bodies only.
  const server::RouteOptions small{.body_limit = server::kSmallBodyLimit};
  users.post("/login", [state](server::Request& r) { return login(state, r); }, small);
  users.post("/verify", [state](server::Request& r) { return verify_token(state, r); }, small);
  users.get("/media-token", [state](server::Request& r) { return issue_media_token(state, r); });
}

}  // namespace tessara::routes::users
