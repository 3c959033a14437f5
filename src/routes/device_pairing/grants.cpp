/*
 * Issues pairing grants and exchanges them for device tokens. Issuing needs a bearer credential
 * with write access; it draws a secret and a challenge, and stores the challenge but only a digest
 * of the secret. Exchange asks for no bearer credential: the caller presents the grant id, the
 * secret and a signature to be verified with the key stored at issue. Both handlers run their
 * database work as a blocking job on the primary library. The device_pairing_grants row links the
 * two calls, and its consumed_at column limits it to one exchange.
 */
#include "routes/device_pairing/grants.h"
#include "routes/device_pairing/unauthenticated_limit.h"

#include <optional>
#include <string>
#include <utility>

#include "core/app_error.h"
#include "core/base64.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/text.h"
#include "db/library.h"
#include "server/jwt.h"
#include "server/middleware/auth.h"
#include "server/request_readers.h"
#include "services/accounts/pairing_keys.h"
#include "services/accounts/rate_limiter.h"

namespace tessara::routes::device_pairing {
namespace {

using Options = std::shared_ptr<const PairingRouteOptions>;

// Answers both an unknown grant id and a wrong secret.
constexpr std::string_view kGrantMissingText = "Pairing grant does not exist";
constexpr std::size_t kMaxSessionIdBytes = 128;

struct IssueGrantRequest {
  std::string desktopSessionId;
  std::string displayName;
  std::string signingPublicKeySpki;
  std::string encryptionPublicKeySpki;
  std::string publicKeyFingerprint;
  std::string requestedScope;
  static constexpr auto schema() {
    using R = IssueGrantRequest;
    return server::record("IssueGrantRequest", server::field("desktopSessionId", &R::desktopSessionId),
                          server::field("displayName", &R::displayName),
                          server::field("signingPublicKeySpki", &R::signingPublicKeySpki),
                          server::field("encryptionPublicKeySpki", &R::encryptionPublicKeySpki),
                          server::field("publicKeyFingerprint", &R::publicKeyFingerprint),
                          server::field("requestedScope", &R::requestedScope));
  }
};

struct ExchangeGrantRequest {
  std::string grantId;
  std::string grantSecret;
  std::string signature;
  static constexpr auto schema() {
    using R = ExchangeGrantRequest;
    return server::record("ExchangeGrantRequest", server::field("grantId", &R::grantId),
                          server::field("grantSecret", &R::grantSecret), server::field("signature", &R::signature));
  }
};

// The grant as the exchange reads it.
struct PairingGrantRow {
  // Unpadded base64url of a SHA-256 digest, as secret_digest writes it: 32 bytes give 43
  // characters.
  std::string grant_secret_hash;
  std::string display_name;
  std::string public_key_spki;
  std::string public_key_fingerprint;
  std::string challenge;
  // Unix seconds: the time of issue plus kGrantLifetimeSeconds.
  std::int64_t expires_at = 0;
  bool consumed = false;
  // Issue fills at most one of the two authoriser fields, the device when the credential names one
  // and otherwise the user.
  std::optional<std::int64_t> authorized_by_user_id;
  std::optional<std::string> authorized_by_device_id;
};

struct NewGrant {
  std::string grant_id, secret_hash, session_id, display_name, spki, fingerprint, challenge, authorized_by;
  std::optional<std::int64_t> user_id;
  std::optional<std::string> device_id;
  std::int64_t expires_at = 0;
};

// Failures to obtain a connection become pool errors here, which keeps them apart from the
// database errors raised once statements run.
db::PooledConnection checkout(const core::AppState& state) {
  try {
    return state.libraries->primary()->pool.get();
  } catch (const std::exception& e) {
    throw core::pool_error(e);
  }
}

// Issue and exchange must both use this encoding, because exchange compares the result as text
// with the stored column.
std::string secret_digest(std::string_view secret) {
  return core::base64_encode_unpadded(core::sha256_digest(secret), core::Base64Alphabet::Url);
}

// Clean-up, insert and audit run one by one without a transaction: a later failure leaves the
// earlier statements done.
void store_grant(const core::AppState& state, const NewGrant& g, std::int64_t now) {
  auto conn = checkout(state);
  try {
    // Old rows are cleared at each issue. A used or expired grant therefore gets its specific
    // refusal only until this statement removes it; after that, exchange finds no row and reports
    // it as missing. A grant whose expires_at equals now is kept here, although exchange already
    // refuses it.
    conn->prepare("DELETE FROM device_pairing_grants WHERE expires_at < ?1 OR consumed_at IS NOT NULL")
        .bind(1, now)
        .run();
    conn->prepare(
            "INSERT INTO device_pairing_grants (grant_id, grant_secret_hash, desktop_session_id, display_name, "
            "public_key_spki, public_key_fingerprint, challenge, authorized_by, authorized_by_user_id, "
            "authorized_by_device_id, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")
        .bind_all(g.grant_id, g.secret_hash, g.session_id, g.display_name, g.spki, g.fingerprint, g.challenge,
                  g.authorized_by, g.user_id, g.device_id, g.expires_at)
        .run();
    // The audit detail names the authoriser and the session, and leaves out the secret and the
    // challenge.
    conn->prepare(
            "INSERT INTO device_pairing_audit (event_type, public_key_fingerprint, detail) VALUES ('grant_issued', "
            "?1, ?2)")
        .bind_all(g.fingerprint, "authorized by " + g.authorized_by + " for session " + g.session_id)
        .run();
  } catch (const core::AppError&) {
    // An AppError keeps the status it was raised with; the handler below wraps other standard
    // exceptions as database errors.
    throw;
  } catch (const std::exception& e) {
    throw core::database_error(e);
  }
}

// The column numbers used below follow the order of the SELECT list, so the two must change
// together.
std::optional<PairingGrantRow> load_pairing_grant(db::Connection& conn, const std::string& grant_id) {
  auto st = conn.prepare(
      "SELECT grant_secret_hash, display_name, public_key_spki, public_key_fingerprint, challenge, expires_at, "
      "consumed_at, authorized_by_user_id, authorized_by_device_id FROM device_pairing_grants WHERE grant_id = ?1");
  st.bind(1, grant_id);
  if (!st.step()) return std::nullopt;
  PairingGrantRow row;
  row.grant_secret_hash = st.get<std::string>(0);
  row.display_name = st.get<std::string>(1);
  row.public_key_spki = st.get<std::string>(2);
  row.public_key_fingerprint = st.get<std::string>(3);
  row.challenge = st.get<std::string>(4);
  row.expires_at = st.get<std::int64_t>(5);
  // Only whether consumed_at is set matters; the time itself is not read.
  row.consumed = !st.is_null(6);
  row.authorized_by_user_id = st.get<std::optional<std::int64_t>>(7);
  if (!st.is_null(8)) row.authorized_by_device_id = st.get<std::string>(8);
  return row;
}

// Whether whoever authorised the grant may still do so: the device unrevoked, or the account
// active with write access. A grant with neither counts as revoked.
bool authorizer_entitled(db::Connection& conn, const PairingGrantRow& row) {
  // Empty until the kind of authoriser is known. The device is asked first, so it decides should a
  // row hold both.
  std::optional<db::Statement> st;
  if (row.authorized_by_device_id) {
    st.emplace(conn.prepare("SELECT revoked_at IS NULL FROM paired_devices WHERE device_id = ?1"));
    st->bind(1, *row.authorized_by_device_id);
  } else if (row.authorized_by_user_id) {
    st.emplace(conn.prepare("SELECT is_active AND can_write FROM users WHERE id = ?1"));
    st->bind(1, *row.authorized_by_user_id);
  } else {
    return false;
  }
  // No row, a NULL result and 0 all mean not entitled, so deleting the user or device also stops
  // the grant. For example, an active user without write access gives 1 AND 0, which is 0.
  return st->step() && !st->is_null(0) && st->get<std::int64_t>(0) != 0;
}

// Carries what the handler needs to sign the token after the transaction has ended.
struct Exchanged {
  std::string device_id;
  std::string display_name;
};

// Everything from reading the grant to the commit holds the write lock, so a second exchange of
// the same grant waits and then finds it used. Any failure rolls all of it back.
Exchanged exchange_job(const core::AppState& state, const ExchangeGrantRequest& body, std::int64_t now) {
  // Declared before tx, so on leaving the function the transaction is destroyed first, while its
  // connection is still checked out.
  auto conn = checkout(state);
  std::optional<db::Transaction> tx;
  try {
    // Immediate mode takes the write lock at the start. A deferred transaction would let two
    // exchanges both read the grant as unused before either wrote.
    tx.emplace(*conn, db::Transaction::Mode::Immediate);
  } catch (const std::exception& e) {
    throw core::database_error(e);
  }
  try {
    auto row = load_pairing_grant(*conn, body.grantId);
    if (!row) throw core::AppError::not_found(std::string(kGrantMissingText));
    if (row->consumed) throw core::AppError::bad_request("Pairing grant has already been used");
    // The last second is exclusive: a grant issued at 1000 expires at 1120, so it is accepted at
    // 1119 and refused at 1120.
    if (row->expires_at <= now) throw core::AppError::bad_request("Pairing grant has expired");
    // Looked up again at exchange, so a revocation made since the issue takes effect on a grant
    // that has not yet expired.
    if (!authorizer_entitled(*conn, *row)) throw core::AppError::unauthorized("Pairing authorization was revoked");
    // Digests are compared because the secret itself was not stored, and in constant time so that
    // the duration does not show how much of it matched.
    if (!core::constant_time_equal(secret_digest(body.grantSecret), row->grant_secret_hash))
      throw core::AppError::not_found(std::string(kGrantMissingText));
    // Key and challenge come from the stored grant; only the signature is taken from the caller.
    services::verify_pairing_proof(row->public_key_spki, row->challenge, body.signature);

    // One row per desktop key pair: pairing again renames it, gives it a new id and lifts a revocation.
    conn->prepare(
            "INSERT INTO paired_devices (device_id, display_name, public_key_spki, public_key_fingerprint, "
            "last_seen_at) VALUES (?1, ?2, ?3, ?4, datetime('now')) ON CONFLICT(public_key_fingerprint) DO UPDATE "
            "SET device_id = excluded.device_id, display_name = excluded.display_name, public_key_spki = "
            "excluded.public_key_spki, last_seen_at = datetime('now'), revoked_at = NULL")
        .bind_all(core::uuid_v4(), row->display_name, row->public_key_spki, row->public_key_fingerprint)
        .run();
    Exchanged out;
    out.display_name = row->display_name;
    {
      // Read back inside the transaction, so the token will carry the id that the upsert really
      // left in the row.
      auto st = conn->prepare("SELECT device_id FROM paired_devices WHERE public_key_fingerprint = ?1");
      st.bind(1, row->public_key_fingerprint);
      if (!st.step()) throw core::database_error("Query returned no rows");
      out.device_id = st.get<std::string>(0);
    }
    // Marking the grant used commits together with the device row, so a device is not registered
    // while its grant stays open.
    conn->prepare("UPDATE device_pairing_grants SET consumed_at = datetime('now') WHERE grant_id = ?1 AND consumed_at "
                  "IS NULL")
        .bind(1, body.grantId)
        .run();
    conn->prepare(
            "INSERT INTO device_pairing_audit (event_type, device_id, public_key_fingerprint, detail) VALUES "
            "('grant_exchanged', ?1, ?2, 'desktop credential issued')")
        .bind_all(out.device_id, row->public_key_fingerprint)
        .run();
    tx->commit();
    return out;
  } catch (const core::AppError&) {
    // Refusals raised above, such as the 404 for a wrong secret, leave with their own status.
    throw;
  } catch (const std::exception& e) {
    throw core::database_error(e);
  }
}

boost::asio::awaitable<server::Response> issue_pairing_grant(std::shared_ptr<core::AppState> state, Options options,
                                                             server::Request& req) {
  server::BearerAuth auth = co_await server::require_bearer_auth(req.headers, state->signing_secret, *state);
  if (!auth) throw core::AppError::unauthorized(auth.error);
  const server::Claims& who = *auth.claims;
  auto body = server::read_json<IssueGrantRequest>(req);
  // Keyed by user name, so credentials under the same name share one allowance of 30. It comes
  // before the write-access check, so refused calls count as well.
  services::rate_limit_check(*state->rate_limiter, "device-pairing:issue:" + who.username, 30, 120);
  if (!who.can_write) throw core::AppError::forbidden("Pairing another device requires write access");
  if (body.requestedScope != "local_network_write") throw core::AppError::bad_request("Unsupported desktop pairing scope");
  NewGrant g;
  g.display_name = services::validate_device_name(body.displayName);
  // The id ends up in both the grant row and the audit detail, hence the bound; 128 bytes itself
  // is accepted.
  if (body.desktopSessionId.size() > kMaxSessionIdBytes)
    throw core::AppError::bad_request("Desktop pairing session ID is too large");
  // The encryption key is checked with the others but is not kept in the grant; only the signing
  // key and the fingerprint are stored.
  services::validate_pairing_keys(body.signingPublicKeySpki, body.encryptionPublicKeySpki, body.publicKeyFingerprint);

  g.grant_id = core::uuid_v4();
  // The plain secret stays in this frame and goes out once, in the reply. The job receives g,
  // which holds only the digest, so the secret cannot be recovered from the database later.
  const std::string secret = services::random_pairing_secret();
  g.challenge = services::random_pairing_secret();
  g.expires_at = options->unix_now() + kGrantLifetimeSeconds;
  g.secret_hash = secret_digest(secret);
  g.session_id = body.desktopSessionId;
  g.spki = body.signingPublicKeySpki;
  g.fingerprint = body.publicKeyFingerprint;
  g.authorized_by = who.username;
  // A device credential ties the grant to the device and not to its user, so authorizer_entitled
  // later looks at that device's revocation.
  if (who.device_id) g.device_id = who.device_id;
  else g.user_id = who.user_id;

  // The job gets its own copy of g, since the reply below still needs the original. It reads the
  // clock again for the clean-up only; the expiry was fixed above.
  auto job = [state, options, g] { store_grant(*state, g, options->unix_now()); };
  co_await core::run_blocking(std::move(job));

  const auto& primary = *state->libraries->primary();
  core::OrderedJson out;
  out["serverId"] = primary.uuid;
  out["serverName"] = primary.name;
  out["grantId"] = g.grant_id;
  out["grantSecret"] = secret;
  out["challenge"] = g.challenge;
  out["expiresAt"] = g.expires_at;
  co_return server::json_response(200, core::dump_compact(out));
}

boost::asio::awaitable<server::Response> exchange_pairing_grant(std::shared_ptr<core::AppState> state,
                                                                Options options, server::Request& req) {
  auto body = server::read_json<ExchangeGrantRequest>(req);
  // Lengths are checked before grantId becomes part of a rate-limit key.
  if (body.grantId.size() > 64 || body.grantSecret.size() > 128 || body.signature.size() > 256)
    throw core::AppError::bad_request("Pairing exchange field is too large");
  limit_unauthenticated_pairing(*state, req);
  // A second limit, per grant: 12 attempts on one id, whoever makes them.
  services::rate_limit_check(*state->rate_limiter, "device-pairing:exchange:" + body.grantId, 12, 120);
  // Taken before the job is queued, so time spent waiting for a worker or for the write lock does
  // not count against the grant.
  const std::int64_t now = options->unix_now();
  auto job = [state, body = std::move(body), now] { return exchange_job(*state, body, now); };
  Exchanged done = co_await core::run_blocking(std::move(job));
  // Signed only after the job has committed, so no token goes out for a pairing that was rolled
  // back.
  const std::string token = server::issue_device_token(done.device_id, done.display_name, state->signing_secret);

  const auto& primary = *state->libraries->primary();
  core::Json out;
  out["deviceId"] = done.device_id;
  out["serverId"] = primary.uuid;
  out["serverName"] = primary.name;
  out["success"] = true;
  out["token"] = token;
  co_return server::json_response(200, core::dump_compact(out));
}

}  // namespace

// The lambdas copy the shared pointers and the coroutines take them by value, so state and options
// outlive each suspended request.
void register_grant_routes(server::RouteGroup& pairing, std::shared_ptr<core::AppState> state,
                           std::shared_ptr<const PairingRouteOptions> options) {
  pairing.post("/grants", [state, options](server::Request& r) { return issue_pairing_grant(state, options, r); });
  // Exchange takes callers without a bearer credential and needs only three short fields, hence
  // the small body limit.
  pairing.post(
      "/exchange", [state, options](server::Request& r) { return exchange_pairing_grant(state, options, r); },
      server::RouteOptions{.body_limit = server::kSmallBodyLimit});
}

}  // namespace tessara::routes::device_pairing
