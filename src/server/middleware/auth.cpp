/*
 * Turns an Authorization header into claims that match the database now, through a fixed chain:
 * readable bytes, Bearer form, token decoding, no scope, then the identity lookup. A failed step
 * ends the chain with its text, so the database is reached only by a token that decoded. The
 * lookup blocks, so it is handed to run_blocking while the coroutine waits. The creation guard
 * builds on this chain and turns its outcome into thrown errors.
 */
#include "server/middleware/auth.h"

#include "core/app_error.h"
#include "core/runtime.h"
#include "db/library.h"
#include "db/pool.h"
#include "core/app_state.h"

namespace tessara::server {

bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
  return true;
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  // Seven is the length of the prefix with its blank, so "Bearer " alone gives an empty token
  // rather than nothing, and "BEARER x" gives nothing.
  if (authorization.size() < 7) return std::nullopt;
  if (!authorization.starts_with("Bearer ") && !authorization.starts_with("bearer ")) return std::nullopt;
  return authorization.substr(7);
}

std::optional<Claims> check_credential_identity(const Claims& claims, const db::DbPool& pool) {
  try {
    auto conn = pool.get();
    if (claims.device_id) {
      // Yields 1 for a live pairing and 0 for a revoked one. An unknown device gives no row, so
      // both cases end in the same refusal.
      auto st = conn->prepare_cached("SELECT revoked_at IS NULL FROM paired_devices WHERE device_id = ?1");
      st.bind(1, *claims.device_id);
      if (st.step() && st.get<bool>(0)) return claims;
      return std::nullopt;
    }
    // No built-in identity: a token without a device is always an account's and must match one.
    auto st = conn->prepare_cached("SELECT username, is_active, access_level, can_write FROM users WHERE id = ?1");
    st.bind(1, claims.user_id);
    if (!st.step()) return std::nullopt;
    auto username = st.get<std::string>(0);
    bool active = st.get<bool>(1);
    auto level = st.get<std::string>(2);
    bool can_write = st.get<bool>(3);
    if (!active) return std::nullopt;
    // The copy keeps the fields that are not re-read. An account that lost write access after its
    // token was issued is therefore read-only from the next check on.
    Claims refreshed = claims;
    refreshed.username = std::move(username);
    refreshed.access_level = std::move(level);
    refreshed.can_write = can_write;
    return refreshed;
  } catch (const std::exception&) {
    // No connection within the check-out time, or a query error: the credential does not hold.
    return std::nullopt;
  }
}

asio::awaitable<BearerAuth> require_bearer_auth(const Headers& headers, std::string secret, const db::DbPool& pool) {
  const std::string* value = headers.find("Authorization");
  if (!value || !is_visible_ascii(*value)) co_return BearerAuth{std::nullopt, std::string(kMissingAuthorizationText)};
  auto token = bearer_token(*value);
  if (!token) co_return BearerAuth{std::nullopt, std::string(kAuthorizationFormatText)};
  auto claims = try_decode_jwt_claims(*token, secret);
  if (!claims)
    co_return BearerAuth{std::nullopt, core::AppError::unauthorized(std::string(kInvalidTokenText)).display()};
  if (claims->scope) co_return BearerAuth{std::nullopt, std::string(kScopedTokenText)};

  // The closure owns the claims and its own pool object, so the work on the other thread refers to
  // nothing in this frame. `claims` is moved from here, which is why the scope is tested before.
  auto recheck = [c = std::move(*claims), pool]() { return check_credential_identity(c, pool); };
  auto refreshed = co_await core::run_blocking(std::move(recheck));
  if (!refreshed) co_return BearerAuth{std::nullopt, std::string(kIdentityRevokedText)};
  co_return BearerAuth{std::move(refreshed), {}};
}

asio::awaitable<BearerAuth> require_bearer_auth(const Headers& headers, std::string secret, const core::AppState& state) {
  const db::DbPool& pool = state.libraries->primary()->pool;
  co_return co_await require_bearer_auth(headers, std::move(secret), pool);
}

asio::awaitable<void> require_creation_access(const core::AppState& state, const Request& req) {
  // The presence of the header picks the branch: a loopback caller that sends a bad credential is
  // refused and does not fall back to the loopback allowance.
  if (!req.headers.contains("Authorization")) {
    // Judged by the literal address: an IPv4-mapped loopback address is not this machine's here.
    const auto& ip = req.peer.ip;
    bool loopback = ip.is_v4() ? ip.to_v4().to_bytes()[0] == 127 : ip.to_v6().is_loopback();
    if (loopback) co_return;
    throw core::AppError::unauthorized(std::string(kCreationNeedsWriteText));
  }
  auto auth = co_await require_bearer_auth(req.headers, state.signing_secret, state);
  if (!auth) throw core::AppError::unauthorized(std::string(kCreationCredentialRefusedText));
  if (!auth.claims->can_write) throw core::AppError::forbidden(std::string(kCreationNeedsWriteText));
}

}  // namespace tessara::server
