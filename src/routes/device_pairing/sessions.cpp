/*
 * Holds a desktop's short-lived pairing sessions and serves the calls made on them. create_session
 * draws an id, a secret and a callback key and puts the session into the registry in the shared
 * state; the other handlers find it by id and require the secret. verify_callback signs a caller's
 * challenge with the session's key, deliver_grant adds encrypted payloads and poll_session returns
 * them to the desktop. The delivery list changes during a session's life, so it is read and
 * written under the session's mutex.
 */
#include "routes/device_pairing/sessions.h"
#include "routes/device_pairing/unauthenticated_limit.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/app_error.h"
#include "core/base64.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/text.h"
#include "db/library.h"
#include "server/listener.h"
#include "server/middleware/auth.h"
#include "server/request_readers.h"
#include "services/accounts/pairing_keys.h"
#include "services/accounts/pairing_sessions.h"
#include "services/accounts/rate_limiter.h"

namespace tessara::routes::device_pairing {
namespace {

using services::DesktopPairingSession;
using Options = std::shared_ptr<const PairingRouteOptions>;

// One text for an unknown or expired id and for a wrong secret, so the reply does not tell which
// of them it was.
constexpr std::string_view kSessionMissingText = "Pairing session expired or does not exist";
constexpr std::string_view kDeliveryTooLargeText = "Pairing delivery is too large";
constexpr std::string_view kServerLimitText = "Pairing session has reached its server limit";
constexpr std::size_t kMaxIdBytes = 128;
// verify_callback refuses to sign a challenge shorter than this.
constexpr std::size_t kMinChallengeBytes = 16;
// Together with kMaxPairingDeliveries this bounds how much payload one session can hold.
constexpr std::size_t kMaxPayloadBytes = 16384;

struct CreateDesktopSessionRequest {
  std::string displayName;
  std::string signingPublicKeySpki;
  std::string encryptionPublicKeySpki;
  std::string publicKeyFingerprint;
  static constexpr auto schema() {
    using R = CreateDesktopSessionRequest;
    return server::record("CreateDesktopSessionRequest", server::field("displayName", &R::displayName),
                          server::field("signingPublicKeySpki", &R::signingPublicKeySpki),
                          server::field("encryptionPublicKeySpki", &R::encryptionPublicKeySpki),
                          server::field("publicKeyFingerprint", &R::publicKeyFingerprint));
  }
};

struct VerifyDesktopCallbackRequest {
  std::string sessionSecret;
  std::string publicKeyFingerprint;
  std::string callbackChallenge;
  static constexpr auto schema() {
    using R = VerifyDesktopCallbackRequest;
    return server::record("VerifyDesktopCallbackRequest", server::field("sessionSecret", &R::sessionSecret),
                          server::field("publicKeyFingerprint", &R::publicKeyFingerprint),
                          server::field("callbackChallenge", &R::callbackChallenge));
  }
};

struct DeliverRequest {
  std::string sessionSecret;
  std::string serverId;
  std::string encryptedPayload;
  static constexpr auto schema() {
    using R = DeliverRequest;
    return server::record("DeliverRequest", server::field("sessionSecret", &R::sessionSecret),
                          server::field("serverId", &R::serverId),
                          server::field("encryptedPayload", &R::encryptedPayload));
  }
};

// Being noreturn, it works as a guard: code after a call, such as the dereference in find_session,
// runs only when the check passed.
[[noreturn]] void session_missing() { throw core::AppError::not_found(std::string(kSessionMissingText)); }

// Calls with the same key text share one allowance: a fixed key is common to all callers, while a
// key ending in a session id counts for that session alone.
void limit(core::AppState& state, std::string_view key, std::uint32_t attempts, std::uint64_t window) {
  services::rate_limit_check(*state.rate_limiter, key, attempts, window);
}

// The returned pointer keeps the session alive for the caller, even if it is purged or cancelled
// from the registry in the meantime.
std::shared_ptr<DesktopPairingSession> find_session(const core::AppState& state, const std::string& id) {
  auto found = state.pairing_sessions->get(id);
  if (!found) session_missing();
  return std::move(*found);
}

// The poll and cancel calls carry the secret in a header of visible ASCII.
void check_pairing_secret(const server::Request& req, const DesktopPairingSession& session) {
  auto value = req.header(kPairingSecretHeader);
  // The order matters, since the value may be dereferenced only once it is known to be present. A
  // missing header, one with other characters and a wrong secret are all reported as a missing
  // session.
  if (!value || !server::is_visible_ascii(*value) || !services::pairing_secret_matches(session, *value))
    session_missing();
}

boost::asio::awaitable<server::Response> create_session(std::shared_ptr<core::AppState> state, Options options,
                                                        server::Request& req) {
  auto body = server::read_json<CreateDesktopSessionRequest>(req);
  // The key names no caller, so these 60 attempts are shared by everyone who creates sessions.
  limit(*state, "device-pairing:create", 60, 60);
  std::string name = services::validate_device_name(body.displayName);
  // The encryption key is checked and sent back in the reply but is not handed to the session,
  // which keeps only the fingerprint.
  services::validate_pairing_keys(body.signingPublicKeySpki, body.encryptionPublicKeySpki, body.publicKeyFingerprint);
  services::purge_expired_pairing_sessions(*state->pairing_sessions, options->monotonic());

  const std::string id = core::uuid_v4();
  const std::string secret = services::random_pairing_secret();
  // Each session gets a fresh key pair. The public half goes into the reply, so that a signature
  // from verify_callback can be checked against it.
  auto key = core::P256SigningKey::generate();
  std::string callback_spki;
  try {
    callback_spki = core::base64_encode_padded(key.public_spki_der());
  } catch (const std::exception&) {
    throw core::AppError::internal("Failed to encode callback proof key");
  }
  // Fixed once here and kept in the session, because the same value also enters the signed
  // callback proof. It is wall-clock time, while the monotonic time passed to the session below is
  // unaffected by changes to the system clock.
  const std::int64_t expires_at = options->unix_now() + services::kPairingSessionLifetime.count();
  // The session receives a digest of the secret; the plain text goes out only in this reply. The
  // key is moved away here, so its public half has to be encoded beforehand.
  state->pairing_sessions->insert(
      id, std::make_shared<DesktopPairingSession>(name, body.publicKeyFingerprint, options->monotonic(),
                                                  core::sha256_digest(secret), std::move(key), expires_at));

  const std::string port = std::to_string(state->port);
  core::Json urls = core::Json::array();
  // The setting is looked up by the library's root directory, so the read runs as a blocking job
  // and not on the coroutine's thread.
  auto read_setting = [state] { return server::read_local_network_enabled(state->libraries->primary()->root); };
  if (co_await core::run_blocking(std::move(read_setting))) {
    if (auto lan = options->lan_ip()) urls.push_back("http://" + *lan + ":" + port);
  }
  // Loopback is added unconditionally and last, so the list is not empty: it has two entries when
  // local-network access is on and a LAN address is known, otherwise this one alone.
  urls.push_back("http://127.0.0.1:" + port);

  // Keys come out in byte order: the page writes this object again as the QR text.
  core::Json out;
  out["callbackPublicKeySpki"] = callback_spki;
  out["callbackUrls"] = std::move(urls);
  out["displayName"] = name;
  out["encryptionPublicKeySpki"] = body.encryptionPublicKeySpki;
  out["expiresAt"] = expires_at;
  out["publicKeyFingerprint"] = body.publicKeyFingerprint;
  // Has to match the scope that issue_pairing_grant accepts, or the grant request made from this
  // object would be refused.
  out["requestedScope"] = "local_network_write";
  out["sessionId"] = id;
  out["sessionSecret"] = secret;
  out["signingPublicKeySpki"] = body.signingPublicKeySpki;
  out["type"] = "tessara-desktop-pairing";
  out["version"] = 1;
  co_return server::json_response(200, core::dump_compact(out));
}

boost::asio::awaitable<server::Response> poll_session(std::shared_ptr<core::AppState> state, Options options,
                                                      server::Request& req) {
  const std::string id = server::path_text(req, "session_id");
  // Checked before the id becomes part of a rate-limit key, so the key stays short.
  if (id.size() > kMaxIdBytes) session_missing();
  limit_unauthenticated_pairing(*state, req);
  // Counted per session, so one desktop's polling does not use up another's allowance.
  limit(*state, "device-pairing:poll:" + id, 180, 120);
  // Has to come before the look-up, so that an expired session is gone by then and answers as
  // missing.
  services::purge_expired_pairing_sessions(*state->pairing_sessions, options->monotonic());
  auto session = find_session(*state, id);
  check_pairing_secret(req, *session);

  core::Json out;
  {
    // Polls may share the lock, but deliver_grant has to wait, so the status and the list in one
    // reply agree with each other.
    std::shared_lock lock(session->mu);
    core::Json deliveries = core::Json::array();
    // Polling does not clear the list: each poll returns every delivery so far in order of
    // arrival, and a lost reply can simply be asked for again.
    for (const auto& d : session->deliveries)
      deliveries.push_back(core::Json{{"encryptedPayload", d.encrypted_payload}, {"serverId", d.server_id}});
    out["status"] = session->deliveries.empty() ? "waiting" : "authorized";
    out["deliveries"] = std::move(deliveries);
  }
  // These fields are read outside the lock because no handler here changes them after the session
  // is created.
  out["displayName"] = session->display_name;
  out["expiresAt"] = session->expires_at;
  out["publicKeyFingerprint"] = session->public_key_fingerprint;
  co_return server::json_response(200, core::dump_compact(out));
}

boost::asio::awaitable<server::Response> cancel_session(std::shared_ptr<core::AppState> state, server::Request& req) {
  const std::string id = server::path_text(req, "session_id");
  {
    auto session = find_session(*state, id);
    // The secret has to match before anything is removed, so knowing the id alone does not end a
    // session.
    check_pairing_secret(req, *session);
  }
  // A request that already holds the session pointer can still finish; look-ups made after this no
  // longer find the session.
  state->pairing_sessions->remove(id);
  co_return server::json_response(200, "{\"success\":true}");
}

boost::asio::awaitable<server::Response> verify_callback(std::shared_ptr<core::AppState> state, Options options,
                                                         server::Request& req) {
  const std::string id = server::path_text(req, "session_id");
  auto body = server::read_json<VerifyDesktopCallbackRequest>(req);
  // The challenge must be 16 to 128 bytes long. A field outside its bounds is answered like a
  // missing session, not with a message about sizes.
  if (id.size() > kMaxIdBytes || body.sessionSecret.size() > kMaxIdBytes ||
      body.publicKeyFingerprint.size() > kMaxIdBytes || body.callbackChallenge.size() < kMinChallengeBytes ||
      body.callbackChallenge.size() > kMaxIdBytes)
    session_missing();
  limit_unauthenticated_pairing(*state, req);
  limit(*state, "device-pairing:verify:" + id, 32, 120);
  services::purge_expired_pairing_sessions(*state->pairing_sessions, options->monotonic());
  auto session = find_session(*state, id);
  // Both comparisons run whatever the first one found.
  const bool secret_ok = services::pairing_secret_matches(*session, body.sessionSecret);
  const bool fingerprint_ok = core::constant_time_equal(body.publicKeyFingerprint, session->public_key_fingerprint);
  if (!(secret_ok & fingerprint_ok)) session_missing();

  // The proof is built from the session id, fingerprint, challenge and expiry. The reply carries
  // the same four values, so the caller can rebuild the text and check the signature over it.
  const std::string proof = services::callback_proof_text(id, session->public_key_fingerprint,
                                                          body.callbackChallenge, session->expires_at);
  core::Json out;
  out["callbackChallenge"] = body.callbackChallenge;
  // Unpadded base64url, unlike the public key in create_session, which is padded base64.
  out["callbackSignature"] =
      core::base64_encode_unpadded(session->callback_key.sign(proof), core::Base64Alphabet::Url);
  out["expiresAt"] = session->expires_at;
  out["publicKeyFingerprint"] = session->public_key_fingerprint;
  out["sessionId"] = id;
  co_return server::json_response(200, core::dump_compact(out));
}

boost::asio::awaitable<server::Response> deliver_grant(std::shared_ptr<core::AppState> state, Options options,
                                                       server::Request& req) {
  const std::string id = server::path_text(req, "session_id");
  auto body = server::read_json<DeliverRequest>(req);
  limit(*state, "device-pairing:deliver:" + id, 64, 120);
  // Oversized input gets its own 400 here. The test runs before the session is looked up, so the
  // answer says nothing about whether the session exists.
  if (id.size() > kMaxIdBytes || body.sessionSecret.size() > kMaxIdBytes || body.serverId.size() > kMaxIdBytes ||
      body.encryptedPayload.size() > kMaxPayloadBytes)
    throw core::AppError::bad_request(std::string(kDeliveryTooLargeText));
  limit_unauthenticated_pairing(*state, req);
  services::purge_expired_pairing_sessions(*state->pairing_sessions, options->monotonic());
  auto session = find_session(*state, id);
  if (!services::pairing_secret_matches(*session, body.sessionSecret)) session_missing();
  {
    // The count test and both insertions need one exclusive lock; otherwise two deliveries could
    // pass the test together and exceed the limit.
    std::unique_lock lock(session->mu);
    // Tested before the repeat check, so once the session is full a server that has already
    // delivered is refused too.
    if (session->deliveries.size() >= services::kMaxPairingDeliveries)
      throw core::AppError::bad_request(std::string(kServerLimitText));
    // The first delivery per server stands; a repeat changes nothing.
    if (session->delivered_server_ids.insert(body.serverId).second)
      session->deliveries.push_back({std::move(body.serverId), std::move(body.encryptedPayload)});
  }
  // A repeat gets the same answer as a first delivery, so a sender that missed the reply may try
  // again.
  co_return server::json_response(200, "{\"success\":true}");
}

}  // namespace

// The desktop's poll and cancel calls bring the secret in a header, while verify and deliver bring
// it in the JSON body. Cancel takes no options because it reads no clock.
void register_session_routes(server::RouteGroup& pairing, std::shared_ptr<core::AppState> state,
                             std::shared_ptr<const PairingRouteOptions> options) {
  pairing.post("/desktop-sessions",
               [state, options](server::Request& r) { return create_session(state, options, r); });
  pairing.get("/desktop-sessions/{session_id}",
              [state, options](server::Request& r) { return poll_session(state, options, r); });
  pairing.del("/desktop-sessions/{session_id}", [state](server::Request& r) { return cancel_session(state, r); });
  // Verify carries only short fields and gets the small body limit; deliver, whose payload may
  // reach 16384 bytes, is registered without it.
  pairing.post(
      "/desktop-sessions/{session_id}/verify",
      [state, options](server::Request& r) { return verify_callback(state, options, r); },
      server::RouteOptions{.body_limit = server::kSmallBodyLimit});
  pairing.post("/desktop-sessions/{session_id}/deliver",
               [state, options](server::Request& r) { return deliver_grant(state, options, r); });
}

}  // namespace tessara::routes::device_pairing
