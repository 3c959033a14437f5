/*
 * Drives the pairing routes from one shared counter of seconds. The constructor starts the
 * directory server, whose callback registers the routes with clocks read from that counter, and
 * then puts a limiter on the same counter, an empty session table and the real port into the
 * server's state. Tests send requests through the helpers and call advance() to age sessions and
 * limiter windows together, without sleeping.
 */
#pragma once
// The device-pairing routes behind the real access-control layer on a loopback listener, with a
// hand-driven clock (monotonic and wall clock move together) and a fake LAN address.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/json.h"
#include "routes/device_pairing/routes.h"
#include "routes/directories/directory_server.h"
#include "services/accounts/pairing_tables.h"
#include "services/accounts/rate_limiter.h"
#include "support/pairing_keys.h"

namespace tessara::routes::device_pairing::testing {

using directories::testing::DirectoryServer;
using directories::testing::ExtraRoutes;
using directories::testing::Reply;

inline constexpr std::int64_t kStartUnix = 1'800'000'000;
inline constexpr const char* kLanIp = "192.168.1.20";

class PairingServer {
 public:
  PairingServer()
      : seconds_(std::make_shared<std::atomic<std::int64_t>>(0)),
        srv_(ExtraRoutes{"/api/device-pairing",
                         [seconds = seconds_](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                           // Read once at registration and captured, so time stands still between
                           // calls to advance(); calling now() inside the lambda would let real
                           // time leak in.
                           const auto base = std::chrono::steady_clock::now();
                           PairingRouteOptions o;
                           o.monotonic = [seconds, base] { return base + std::chrono::seconds(seconds->load()); };
                           o.unix_now = [seconds] { return kStartUnix + seconds->load(); };
                           o.lan_ip = [] { return std::optional<std::string>(kLanIp); };
                           register_device_pairing_routes(g, std::move(s), std::move(o));
                         },
                         true}) {
    // The limiter's window runs on the same hand-driven clock.
    const auto base = std::chrono::steady_clock::now();
    // This base is read separately from the routes' one, so the two clocks may differ by a fixed
    // offset, but advance() moves both by the same amount.
    srv_.state().rate_limiter = std::make_shared<services::RateLimiter>(
        [seconds = seconds_, base] { return base + std::chrono::seconds(seconds->load()); });
    srv_.state().pairing_sessions = std::make_shared<services::PairingSessions>();
    // The port is known only once the server has been built, and the callback URLs are expected to
    // carry it.
    srv_.state().port = srv_.port();
  }

  void advance(std::int64_t seconds) { seconds_->fetch_add(seconds); }
  std::int64_t unix_now() const { return kStartUnix + seconds_->load(); }
  DirectoryServer& srv() { return srv_; }

  Reply post(const std::string& path, const core::Json& body) { return srv_.post(path, body.dump()); }

  // POST /desktop-sessions for `keys` under `name`; the answer must be 200.
  core::Json create(const tessara::testing::DesktopKeys& keys, const std::string& name = "Office PC") {
    Reply r = post("/api/device-pairing/desktop-sessions", create_body(keys, name));
    // Throws because gtest's ASSERT macros cannot be used in a function that returns a value.
    if (r.status != 200) throw std::runtime_error("create failed: " + r.body);
    return r.json();
  }
  // Kept apart from create() so that a test can spoil one field before posting.
  static core::Json create_body(const tessara::testing::DesktopKeys& keys, const std::string& name) {
    return {{"displayName", name},
            {"signingPublicKeySpki", keys.signing_spki()},
            {"encryptionPublicKeySpki", keys.encryption_spki()},
            {"publicKeyFingerprint", keys.fingerprint()}};
  }

  // GET or DELETE of a session with the secret header (an empty secret: no header).
  Reply with_secret(const std::string& method, const std::string& id, const std::string& secret) {
    srv_.set_header("X-Tessara-Pairing-Secret", secret);
    Reply r = srv_.request(method, "/api/device-pairing/desktop-sessions/" + id);
    // Headers stay set on the server between requests, so the secret is cleared here to keep it
    // out of later calls.
    srv_.set_header("X-Tessara-Pairing-Secret", "");
    return r;
  }

 private:
  // Must be declared before srv_: members are initialised in declaration order, and the callback
  // given to srv_ copies this pointer.
  std::shared_ptr<std::atomic<std::int64_t>> seconds_;
  DirectoryServer srv_;
};

}  // namespace tessara::routes::device_pairing::testing
