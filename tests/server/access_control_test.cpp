// The access-control layer in its place in the router: every decision step and refusal body, driven
// by injected peer address, method, path, Authorization, Origin and query; then the same layer
// behind the real listener.
#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "auth_fixture.h"
#include "core/run_coroutine.h"
#include "server/build_router.h"
#include "server/middleware/access_control.h"
#include "server_fixture.h"

namespace tessara::server {
namespace {

using testing::AuthLibrary;
using testing::unix_now;
using tessara::testing::run_coroutine;
using tessara::testing::write_file;

// The refusal bodies, byte for byte.
#define W R"({"detail":"This credential is read-only.","error":"Write access required"})"
// A goes with status 401 in the tests below; W, H and X go with 403. The tests compare the text
// exactly, so a change in wording, spacing or key order ("detail" comes before "error") makes them
// fail.
#define A                                                                                                  \
  R"({"detail":"Non-localhost requests require a valid JWT token. Pair via QR code to obtain one.","error":"Authentication required"})"
// Expected where no credential would help: a LAN caller holding a valid write token still gets
// this for DELETE /api/device-pairing/devices/d1, even with the LAN setting on.
#define H                                                                                                        \
  R"({"detail":"Settings, network, and user management are restricted to the host machine. Enable 'Allow settings changes over local network' on the host to manage them from a LAN device.","error":"This endpoint is only accessible from localhost"})"
// The one refusal that the table expects for loopback callers. It depends on the Origin header and
// the method, not on a credential.
#define X                                                                                                        \
  R"({"detail":"Requests that change data are only accepted from the BrindleHub page or from clients that send no Origin header.","error":"Cross-origin request refused"})"

// An address from a private IPv4 range, which the layer treats as the local network.
constexpr const char* LAN = "192.168.1.20";
// An address from a block reserved for documentation. It lies outside the private ranges, so the
// layer treats it as public.
constexpr const char* PUB = "203.0.113.9";
constexpr const char* LO = "127.0.0.1";
constexpr const char* LO6 = "::1";
constexpr const char* MAPPED_LO = "::ffff:127.0.0.1";
constexpr const char* NONE = nullptr;  // the request carries no peer address
constexpr const char* EVIL = "http://evil.example";

// Makes a handler that answers 200 with a fixed text, so a test can tell from the body which route
// ran. The lambda keeps only the pointer, so the text must outlive the handler; string literals
// do. The lambda is also a coroutine, whose capture lives in the lambda object, so the handler
// must exist until the coroutine ends.
Handler answer(const char* text) {
  return [text](Request&) -> asio::awaitable<Response> { co_return text_response(200, text); };
}

// Holds a temporary library, one token for each kind of credential, and a router with the layer
// installed. GoogleTest builds a new fixture for each test, so accounts, tokens and settings
// written by one test don't reach the next.
class AccessControl : public ::testing::Test {
 protected:
  // The order matters: accounts come first because the tokens carry the ids that add_user returns,
  // and the router comes last, built on the filled library.
  AccessControl() {
    auto alice = lib.add_user("alice", "local_network", true);
    auto bob = lib.add_user("bob", "local_network", false);
    auto carol = lib.add_user("carol", "public", true);
    // His token below is unexpired and claims the same level and write flag as this account, so
    // its 401 in the table comes from the inactive account alone.
    auto dave = lib.add_user("dave", "local_network", true, /*active=*/false);
    // Level "localhost" does not reach as far as the LAN, so this active account with a write flag
    // still gets 401 from a LAN address.
    auto erin = lib.add_user("erin", "localhost", true);
    // This account and his token disagree on purpose: the token claims "public" and the account
    // says "local_network". The table expects a pass from LAN and a 401 from PUB, so the account's
    // present level limits what the token claims.
    auto frank = lib.add_user("frank", "local_network", true);
    // Two devices are registered, and a third, "dev-none", is only named in a token further down.
    // That separates a good device, a revoked one and one the library doesn't know.
    lib.add_device("dev-ok");
    lib.add_device("dev-revoked", true);

    // Builds claims from its arguments without looking at the library, which is what lets a token
    // contradict the account it names, as "stale_rw" and "lowered" do.
    auto acct = [](std::int64_t id, const char* name, const char* level, bool w) {
      return AuthLibrary::account(id, name, level, w);
    };
    tokens["rw"] = lib.token(acct(alice, "alice", "local_network", true));
    tokens["ro"] = lib.token(acct(bob, "bob", "local_network", false));
    // Issued while bob could write: the account's current flag wins.
    tokens["stale_rw"] = lib.token(acct(bob, "bob", "local_network", true));
    // The account-based token that opens /api/images to a public or missing peer address. The same
    // request with "rw" gets 401, because that level stops at the local network.
    tokens["pub"] = lib.token(acct(carol, "carol", "public", true));
    tokens["inactive"] = lib.token(acct(dave, "dave", "local_network", true));
    tokens["localhost"] = lib.token(acct(erin, "erin", "localhost", true));
    // Issued while frank was "public"; his level has since been lowered.
    tokens["lowered"] = lib.token(acct(frank, "frank", "public", true));
    tokens["device"] = lib.token(AuthLibrary::device("dev-ok"));
    tokens["revoked"] = lib.token(AuthLibrary::device("dev-revoked"));
    tokens["unknown_device"] = lib.token(AuthLibrary::device("dev-none"));
    // Names neither a stored account nor a device from the library: the id is 0 and the last three
    // fields are empty. The table expects 401 although the level and write flag alone would suit a
    // LAN read.
    tokens["qr"] = lib.token(Claims{0, "qr_paired_device", "local_network", true, {}, {}, {}});
    Claims expired = acct(alice, "alice", "local_network", true);
    // One hour in the past; the other claims equal those of "rw", so expiry is the only reason
    // left for a refusal.
    expired.exp = unix_now() - 3600;
    tokens["expired"] = lib.token(expired);
    // The claims are the same as for "rw"; only the second argument, 64 letters "a", differs. The
    // 401 therefore shows that good claims don't help without a matching signature.
    tokens["badsig"] = lib.token(acct(alice, "alice", "local_network", true), std::string(64, 'a'));
    // Claims no write access even though alice's account has it. With the scope set below, the
    // token works only in the query of a GET under /api/images/ and is refused as a Bearer header.
    Claims media = acct(alice, "alice", "local_network", false);
    // 86,400 seconds is one day ahead, so the token can't expire while the tests run.
    media.exp = unix_now() + 86'400;
    media.scope = "media";
    tokens["media"] = lib.token(media);
    // Writes each dot of the valid media token as %2E. Percent-decoding would give the valid token
    // back, so the 401 in the table pins down that the layer takes the query value as sent.
    tokens["media_pct"] = std::regex_replace(tokens["media"], std::regex("\\."), "%2E");

    RouterConfig config;
    config.data_dir = lib.dir();
    // Routes under the paths of the table; "/remote" is left to the proxy's fallback.
    config.main_routes.push_back([](Router& r) {
      // These routes answer "passed" to every method, so that body proves a request got through
      // the layer. The odd names, such as /thumbnails-old, exist because the public prefixes match
      // without a segment boundary.
      for (const char* p : {"/api/", "/apix", "/healthz", "/thumbnails-old", "/icon.png.bak", "/docs",
                            "/watch/{*rest}", "/api/{*rest}"})
        r.any(p, answer("passed"));
    });
    // A different text from the other routes, so a row can tell a request that reached the proxy
    // from one caught by a main route.
    config.remote_proxy = answer("proxied");
    config.access_control = access_control_layer(make_access_control_state(*lib.state));
    router = build_router(config);
  }

  // Replaces each "{name}" with that token's text and leaves unknown names as they are. The key
  // includes both braces, so "{media}" can't match inside "{media_pct}".
  std::string expand(std::string s) const {
    for (const auto& [name, token] : tokens) {
      const std::string key = "{" + name + "}";
      // The search starts again from the front after each replacement, so repeated placeholders
      // are all filled. It ends only because no token contains its own placeholder.
      for (auto at = s.find(key); at != std::string::npos; at = s.find(key)) s.replace(at, key.size(), token);
    }
    return s;
  }

  // Builds a request by hand and sends it through the router without a socket. A null peer, auth
  // or origin leaves that part out altogether, which is not the same as sending it empty.
  // Placeholders are filled in auth but not in target, so the caller must expand the target first.
  Response send(const char* peer, const char* method, const std::string& target, const char* auth,
                const char* origin) {
    Request req;
    req.method = method;
    req.target = target;
    auto q = target.find('?');
    // Without a "?" q is npos, and substr then returns the whole target. With one,
    // "/api/images/5/file?w=300&x=1" splits into the path "/api/images/5/file" and the query
    // "w=300&x=1". Nothing is decoded on the way.
    req.path = target.substr(0, q);
    if (q != std::string::npos) {
      req.has_query = true;
      req.query = target.substr(q + 1);
    }
    req.headers.add("Host", "127.0.0.1:8790");
    if (auth) req.headers.add("Authorization", expand(auth));
    if (origin) req.headers.add("Origin", origin);
    // make_address throws on text that isn't an IP address, so a mistyped row fails the test. When
    // peer is null the request keeps its default peer, which the table expects to be treated as
    // public.
    if (peer) req.peer = PeerAddress{boost::asio::ip::make_address(peer), 40000};
    // Runs the coroutine to its end before returning, so the local req stays alive for as long as
    // the handlers use it.
    return run_coroutine(router.dispatch(req));
  }

  // Overwrites settings.json in the library's directory. The router is already built by then, so
  // the table works only because the layer picks up the file's present value for later requests.
  void allow_lan_settings(bool allow) {
    write_file(lib.dir() / "settings.json",
               std::string(R"({"network":{"allow_settings_local_network":)") + (allow ? "true" : "false") + "}}");
  }

  // Declared before the router, so it is destroyed after it; the layer inside the router was built
  // from this library's state.
  AuthLibrary lib;
  std::map<std::string, std::string> tokens;
  Router router;
};

// One request and its expected answer. The table fills the fields by position, so adding or moving
// a field here means changing every row.
struct Row {
  const char* peer;
  const char* method;
  const char* target;
  const char* auth;    // Authorization value; {name} is replaced by that token
  // Null sends no Origin header. The text "null" is a real header value, and the table expects a
  // loopback write that carries it to be refused.
  const char* origin;
  bool allow_lan;      // network.allow_settings_local_network
  unsigned status;
  const char* body;    // nullptr: not checked
};

// Sends every row through the same router and compares status, body and, for refusals, content
// type.
TEST_F(AccessControl, DecisionTable) {
  // Neighbouring rows often differ in one field, and that field explains the result. DELETE on
  // devices/d1 gives W with {ro} but H with {rw}, so the write check comes before the host-only
  // check. POST to audio-gain with {ro} gives H with the LAN setting off and 200 with it on, so
  // that path is excused from the write check.
  const Row rows[] = {
      // Public paths: prefixes without a segment boundary, and exactly "/api".
      {PUB, "GET", "/api", nullptr, nullptr, false, 200, nullptr},
      {PUB, "GET", "/api/", nullptr, nullptr, false, 401, A},
      {PUB, "GET", "/apix", nullptr, nullptr, false, 401, A},
      {PUB, "GET", "/healthz", nullptr, nullptr, false, 200, "passed"},
      {PUB, "GET", "/thumbnails-old", nullptr, nullptr, false, 200, "passed"},
      {PUB, "GET", "/icon.png.bak", nullptr, nullptr, false, 200, "passed"},
      {PUB, "GET", "/docs", nullptr, nullptr, false, 200, "passed"},
      {PUB, "GET", "/watch/abc", nullptr, nullptr, false, 200, "passed"},
      {PUB, "POST", "/api/share/abc/sync", nullptr, nullptr, false, 200, "passed"},
      {LAN, "POST", "/api/create/studio/s1/run", "{ro}", nullptr, false, 200, "passed"},
      {PUB, "GET", "/api/cast-media/x", nullptr, nullptr, false, 200, "passed"},
      {PUB, "GET", "/api/share", nullptr, nullptr, false, 401, A},
      // Making a share is a write like any other; the session routes stay open.
      {LAN, "POST", "/api/share/create", nullptr, nullptr, false, 401, A},
      {LAN, "POST", "/api/share/create", "Bearer {ro}", nullptr, false, 403, W},
      {LAN, "POST", "/api/share/create", "Bearer {rw}", nullptr, false, 200, "passed"},
      {LO, "POST", "/api/share/create", nullptr, EVIL, false, 403, X},
      {LO, "POST", "/api/share/create", nullptr, nullptr, false, 200, "passed"},
      {PUB, "GET", "/api/share/network-info", nullptr, nullptr, false, 200, "passed"},

      // Loopback passes whatever the credential, path and method; the IPv4-mapped form too.
      {LO, "DELETE", "/api/device-pairing/devices/d1", "garbage", nullptr, false, 200, "passed"},
      {LO, "GET", "/api/direct-files/x", "Bearer {ro}", nullptr, false, 200, "passed"},
      {LO6, "PATCH", "/api/users/7", nullptr, nullptr, false, 200, "passed"},
      {MAPPED_LO, "POST", "/api/settings", nullptr, nullptr, false, 200, "passed"},
      {LO, "POST", "/api/settings", "Bearer {ro}", nullptr, false, 200, "passed"},
      // ... except a write whose Origin is another site's.
      {LO, "POST", "/api/settings", nullptr, EVIL, false, 403, X},
      {LO, "POST", "/api/images/upload", nullptr, "null", false, 403, X},
      {MAPPED_LO, "DELETE", "/api/images/5", nullptr, "http://localhost.evil.com", false, 403, X},
      {LO6, "PUT", "/api/tags/3", nullptr, "http://127.0.0.1/", false, 403, X},
      {LO, "POST", "/api/settings", nullptr, "bhapp://localhost", false, 200, "passed"},
      {LO, "POST", "/api/settings", nullptr, "http://localhost:5173", false, 200, "passed"},
      {LO, "GET", "/api/images", nullptr, EVIL, false, 200, "passed"},
      {LO, "HEAD", "/api/images", nullptr, EVIL, false, 200, nullptr},
      {LO, "POST", "/api/settings/video-info", nullptr, EVIL, false, 200, "passed"},

      // No peer address: public.
      {NONE, "GET", "/api/images", nullptr, nullptr, false, 401, A},
      {NONE, "GET", "/api/images", "Bearer {rw}", nullptr, false, 401, A},
      {NONE, "GET", "/api/images", "Bearer {pub}", nullptr, false, 200, "passed"},
      {NONE, "GET", "/healthz", nullptr, nullptr, false, 200, "passed"},

      // Header credential: exact prefix, valid, unscoped, identity holds, level allows the scope.
      {LAN, "GET", "/api/images", "Bearer {rw}", nullptr, false, 200, "passed"},
      {LAN, "GET", "/api/images", "bearer {rw}", nullptr, false, 200, "passed"},
      {LAN, "GET", "/api/images", "BEARER {rw}", nullptr, false, 401, A},
      {LAN, "GET", "/api/images", "Bearer  {rw}", nullptr, false, 401, A},
      {LAN, "GET", "/api/images", "Bearer {rw}\x7f", nullptr, false, 401, A},
      {LAN, "GET", "/api/images", "Bearer {media}", nullptr, false, 401, A},
      {LAN, "GET", "/api/images", "Bearer {expired}", nullptr, false, 401, A},
      {LAN, "GET", "/api/images", "Bearer {badsig}", nullptr, false, 401, A},
      {LAN, "GET", "/api/images", "Bearer {inactive}", nullptr, false, 401, A},
      {LAN, "GET", "/api/images", "Bearer {revoked}", nullptr, false, 401, A},
      {LAN, "GET", "/api/images", "Bearer {unknown_device}", nullptr, false, 401, A},
      {LAN, "GET", "/api/images", "Bearer {device}", nullptr, false, 200, "passed"},
      {LAN, "GET", "/api/images", "Bearer {qr}", nullptr, false, 401, A},
      {LAN, "GET", "/api/images", "Bearer {localhost}", nullptr, false, 401, A},
      {LAN, "GET", "/api/images", "Bearer {lowered}", nullptr, false, 200, "passed"},
      {PUB, "GET", "/api/images", "Bearer {lowered}", nullptr, false, 401, A},
      {PUB, "GET", "/api/images", "Bearer {rw}", nullptr, false, 401, A},
      {PUB, "GET", "/api/images", "Bearer {pub}", nullptr, false, 200, "passed"},

      // Media credential: the first "token=" only, as sent, on GET under /api/images/ only.
      {LAN, "GET", "/api/images/5/file?token={media}", nullptr, nullptr, false, 200, "passed"},
      {LAN, "GET", "/api/images/5/file?w=300&token={media}&x=1", nullptr, nullptr, false, 200, "passed"},
      {LAN, "HEAD", "/api/images/5/file?token={media}", nullptr, nullptr, false, 401, A},
      {LAN, "POST", "/api/images/5/favorite?token={media}", nullptr, nullptr, false, 401, A},
      {LAN, "GET", "/api/videos/5?token={media}", nullptr, nullptr, false, 401, A},
      {LAN, "GET", "/api/images?token={media}", nullptr, nullptr, false, 401, A},
      {LAN, "GET", "/api/images/5/file?token=bad&token={media}", nullptr, nullptr, false, 401, A},
      {LAN, "GET", "/api/images/5/file?token={media_pct}", nullptr, nullptr, false, 401, A},
      {LAN, "GET", "/api/images/5/file?token={rw}", nullptr, nullptr, false, 401, A},
      {PUB, "GET", "/api/images/5/file?token={media}", nullptr, nullptr, false, 401, A},
      {LAN, "GET", "/api/images/5/file?xtoken={media}", nullptr, nullptr, false, 401, A},

      // Write check: a read-only header credential may not write, before any other refusal.
      {LAN, "POST", "/api/settings/cast", "Bearer {ro}", nullptr, false, 403, W},
      {LAN, "POST", "/api/users/login", "Bearer {ro}", nullptr, false, 403, W},
      {LAN, "DELETE", "/api/images/5", "Bearer {ro}", nullptr, false, 403, W},
      {LAN, "DELETE", "/api/device-pairing/devices/d1", "Bearer {ro}", nullptr, false, 403, W},
      {LAN, "PATCH", "/api/images/5", "Bearer {stale_rw}", nullptr, false, 403, W},
      {LAN, "POST", "/api/settings/video-info", "Bearer {ro}", nullptr, false, 200, "passed"},
      {LAN, "POST", "/api/users/verify", "Bearer {ro}", nullptr, false, 200, "passed"},
      {LAN, "POST", "/api/network/verify-handshake", "Bearer {ro}", nullptr, false, 200, "passed"},
      {LAN, "POST", "/api/settings/audio-gain", "Bearer {ro}", nullptr, false, 403, H},
      {LAN, "POST", "/api/settings/audio-gain", "Bearer {ro}", nullptr, true, 200, "passed"},
      {LAN, "GET", "/api/images", "Bearer {ro}", nullptr, false, 200, "passed"},
      {LAN, "HEAD", "/api/images", "Bearer {ro}", nullptr, false, 200, nullptr},
      {LAN, "PUT", "/api/images/5", "Bearer {rw}", nullptr, false, 200, "passed"},

      // Exempt paths: reads pass without a credential (not exactly /api/network/addresses).
      {LAN, "GET", "/api/settings/video-playback", nullptr, nullptr, false, 200, "passed"},
      {PUB, "GET", "/api/settings/video-playback", nullptr, nullptr, false, 200, "passed"},
      {LAN, "HEAD", "/api/settings/svp", nullptr, nullptr, false, 200, nullptr},
      {LAN, "GET", "/api/settings/saved-searches", nullptr, nullptr, false, 200, "passed"},
      {PUB, "POST", "/api/settings/video-info", nullptr, nullptr, false, 200, "passed"},
      {LAN, "GET", "/api/network/addresses", nullptr, nullptr, false, 401, A},
      {LAN, "GET", "/api/network/addresses", "Bearer {rw}", nullptr, false, 200, "passed"},
      {LAN, "GET", "/api/network/addresses/x", nullptr, nullptr, false, 200, "passed"},
      {LAN, "GET", "/api/network/addresses-extra", nullptr, nullptr, false, 403, H},
      {LAN, "GET", "/api/settingsX", nullptr, nullptr, false, 403, H},
      {LAN, "GET", "/api/usersfoo", nullptr, nullptr, false, 403, H},

      // Exempt writes from other machines need a write credential, except the ways to get one and
      // the family lock.
      {LAN, "POST", "/api/settings/cast", nullptr, nullptr, false, 401, A},
      {PUB, "POST", "/api/settings/svp/web/play", nullptr, nullptr, false, 401, A},
      {LAN, "DELETE", "/api/settings/saved-searches/3", nullptr, nullptr, false, 401, A},
      {LAN, "POST", "/api/settings/family-mode", nullptr, nullptr, false, 401, A},
      {LAN, "POST", "/api/settings/transcode", "Bearer {expired}", nullptr, false, 401, A},
      {LAN, "POST", "/api/settings/cast", "Bearer {rw}", nullptr, false, 200, "passed"},
      {PUB, "POST", "/api/settings/cast", "Bearer {pub}", nullptr, false, 200, "passed"},
      {LAN, "POST", "/api/users/login", nullptr, nullptr, false, 200, "passed"},
      {PUB, "POST", "/api/users/login", nullptr, nullptr, false, 200, "passed"},
      {LAN, "POST", "/api/users/verify", nullptr, nullptr, false, 200, "passed"},
      {LAN, "GET", "/api/users/media-token", nullptr, nullptr, false, 200, "passed"},
      {LAN, "POST", "/api/network/verify-handshake", nullptr, nullptr, false, 200, "passed"},
      {LAN, "POST", "/api/device-pairing/grants", nullptr, nullptr, false, 200, "passed"},
      {LAN, "POST", "/api/device-pairing/exchange", nullptr, nullptr, false, 200, "passed"},
      {LAN, "POST", "/api/device-pairing/desktop-sessions/s-123/deliver", nullptr, nullptr, false, 200, "passed"},
      {PUB, "POST", "/api/device-pairing/desktop-sessions/s-123/verify", nullptr, nullptr, false, 200, "passed"},
      {LAN, "POST", "/api/settings/family-mode/unlock", nullptr, nullptr, false, 200, "passed"},
      {LAN, "POST", "/api/settings/family-mode/lock", nullptr, nullptr, false, 200, "passed"},

      // Host-only paths.
      {LAN, "GET", "/api/device-pairing/desktop-sessions/s-123", "Bearer {rw}", nullptr, true, 403, H},
      {LAN, "GET", "/api/device-pairing/desktop-sessions/s-123/verify", nullptr, nullptr, false, 403, H},
      {LAN, "POST", "/api/device-pairing/desktop-sessions", "Bearer {rw}", nullptr, true, 403, H},
      {LAN, "DELETE", "/api/device-pairing/devices/d1", "Bearer {rw}", nullptr, true, 403, H},
      {LAN, "GET", "/api/direct-files/x", "Bearer {device}", nullptr, true, 403, H},
      {LAN, "GET", "/api/settings", nullptr, nullptr, true, 403, H},
      {LAN, "GET", "/api/settings", "Bearer {rw}", nullptr, false, 403, H},
      {LAN, "GET", "/api/settings", "Bearer {rw}", nullptr, true, 200, "passed"},
      {LAN, "PATCH", "/api/users/7", "Bearer {rw}", nullptr, true, 200, "passed"},
      {LAN, "GET", "/api/network/qr-data", "Bearer {device}", nullptr, true, 200, "passed"},
      {PUB, "PATCH", "/api/users/7", "Bearer {pub}", nullptr, true, 403, H},
      {PUB, "GET", "/api/settings", nullptr, nullptr, true, 403, H},

      // The remote-server proxy serves this machine only.
      {LO, "GET", "/remote/api/images", nullptr, nullptr, false, 200, "proxied"},
      {MAPPED_LO, "POST", "/remote/api/images/5/favorite", nullptr, "bhapp://localhost", false, 200, "proxied"},
      {LO, "POST", "/remote/api/images/5/favorite", nullptr, EVIL, false, 403, X},
      {LAN, "GET", "/remote/api/images", "Bearer {rw}", nullptr, true, 403, H},
      {PUB, "GET", "/remote", nullptr, nullptr, false, 403, H},
      {NONE, "GET", "/remote/x", nullptr, nullptr, false, 403, H},
  };

  for (const Row& row : rows) {
    // Written before every request, so no row depends on the setting left by the one before it and
    // rows can be moved freely.
    allow_lan_settings(row.allow_lan);
    const std::string target = expand(row.target);
    // Uses the unexpanded target and auth, so a failure shows "{media}" rather than a long token.
    std::string label = std::string(row.peer ? row.peer : "(no peer)") + " " + row.method + " " + row.target +
                        " auth=" + (row.auth ? row.auth : "-") + " origin=" + (row.origin ? row.origin : "-") +
                        (row.allow_lan ? " allow" : "");
    Response r = send(row.peer, row.method, target, row.auth, row.origin);
    // EXPECT lets the loop go on after a mismatch, so one run reports every row with a wrong
    // status.
    EXPECT_EQ(r.status, row.status) << label;
    // Also skips the content type check below. The HEAD rows that pass use this, as does the bare
    // "/api" row.
    if (!row.body) continue;
    // ASSERT leaves the test here because the next line dereferences the result, which must not be
    // empty. The remaining rows are then not run.
    ASSERT_TRUE(r.text_body()) << label;
    EXPECT_EQ(*r.text_body(), row.body) << label;
    // Applies to refusals only; rows that pass are answered by the plain text handlers.
    if (row.status >= 400) {
      EXPECT_EQ(r.headers.get("Content-Type"), "application/json") << label;
    }
  }
}

// Calls the middleware directly with its own next step instead of going through the router, so
// what next receives is exactly what the layer hands on.
TEST_F(AccessControl, OptionsPassesTheLayerAndTheRequestReachesTheHandlerUntouched) {
  auto state = make_access_control_state(*lib.state);
  Request req;
  req.method = "OPTIONS";
  req.target = req.path = "/api/users/7";
  // A public address without a credential, on a path where the table refuses even a PATCH with a
  // public write token. Only the method OPTIONS can explain a pass here.
  req.peer.ip = boost::asio::ip::make_address(PUB);
  std::string seen;
  Service next = [&seen](Request& r) -> asio::awaitable<Response> {
    // Stays empty if next never runs, so the check on seen shows that the 204 came from this step
    // and was not made by the layer.
    seen = r.method + " " + r.target;
    co_return text_response(204, "");
  };
  EXPECT_EQ(run_coroutine(access_control_middleware(*state, req, next)).status, 204u);
  EXPECT_EQ(seen, "OPTIONS /api/users/7");

  Request get;
  get.method = "GET";
  // The request carries a media token in the query and a full token in the header. Both must still
  // be there afterwards: the layer may read credentials but not strip them.
  get.target = "/api/images/5/file?token=" + tokens["media"] + "&w=3";
  get.path = "/api/images/5/file";
  get.query = get.target.substr(get.target.find('?') + 1);
  get.has_query = true;
  get.headers.add("Authorization", "Bearer " + tokens["rw"]);
  get.peer.ip = boost::asio::ip::make_address(LAN);
  // Taken before the layer runs, so compare can detect a change made to the request in place.
  Request copy = get;
  Service compare = [&copy](Request& r) -> asio::awaitable<Response> {
    // path_params must be empty because no router has matched the path; an entry there could only
    // come from the layer. A mismatch is reported as status 500, which fails the check below.
    bool same = r.target == copy.target && r.path == copy.path && r.query == copy.query &&
                r.headers.fields() == copy.headers.fields() && r.path_params.empty();
    co_return text_response(same ? 200 : 500, "");
  };
  EXPECT_EQ(run_coroutine(access_control_middleware(*state, get, compare)).status, 200u);
}

TEST(ReadAllowSettingsLocalNetwork, OnlyABooleanTrueOpens) {
  tessara::testing::TempDir tmp;
  // Runs before settings.json exists in the new directory, so a missing file must read as "not
  // allowed" rather than raise an error.
  EXPECT_FALSE(read_allow_settings_local_network(tmp.path()));
  struct Case {
    const char* text;
    bool allowed;
  };
  // Only the first text opens access. The others cover false, a string, a number, a missing key, a
  // wrong parent type, the key at the wrong level, an array around the object, JSON that is one
  // closing brace short, and an empty file. Each must close access rather than throw.
  const Case cases[] = {
      {R"({"network":{"allow_settings_local_network":true}})", true},
      {R"({"network":{"allow_settings_local_network":false}})", false},
      {R"({"network":{"allow_settings_local_network":"true"}})", false},
      {R"({"network":{"allow_settings_local_network":1}})", false},
      {R"({"network":{}})", false},
      {R"({"network":true})", false},
      {R"({"allow_settings_local_network":true})", false},
      {R"([{"network":{"allow_settings_local_network":true}}])", false},
      {R"({"network":{"allow_settings_local_network":true})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so an answer remembered from an earlier read would show
    // up as a mismatch right after the first case.
    write_file(tmp / "settings.json", c.text);
    EXPECT_EQ(read_allow_settings_local_network(tmp.path()), c.allowed) << c.text;
  }
  // The path must end exactly at the last segment: a trailing slash fails, and so does
  // "desktop-sessionsX", because the fixed part has to match as a whole segment.
  EXPECT_TRUE(is_pairing_callback_path("/api/device-pairing/desktop-sessions/x/verify"));
  EXPECT_FALSE(is_pairing_callback_path("/api/device-pairing/desktop-sessions/x/verify/"));
  EXPECT_FALSE(is_pairing_callback_path("/api/device-pairing/desktop-sessionsX/deliver"));
}

// The layer behind the real listener: the caller's address comes from the connection layer.
TEST_F(AccessControl, GuardsTheRealServer) {
  // Atomic because the test changes it while the server is running. The address callback holds its
  // own shared pointer, so the flag lives as long as the callback does.
  auto peer = std::make_shared<std::atomic<int>>(0);  // 0: real (loopback), 1: LAN
  // A separate router for the real server; the fixture's own router isn't used here. The directory
  // and library state are the fixture's, so its tokens remain valid.
  RouterConfig config = testing::config_with(lib.dir(), [](Router& r) { r.any("/api/{*rest}", answer("passed")); });
  config.access_control = access_control_layer(make_access_control_state(*lib.state));
  testing::TestServer server(std::move(config), [peer](const PeerAddress& real) {
    return peer->load() == 1 ? PeerAddress{boost::asio::ip::make_address(LAN), 50000} : real;
  });

  // Passes without a credential because the real connection is loopback and the write carries no
  // Origin.
  EXPECT_EQ(testing::fetch(server.port(), "POST", "/api/images/5/x").status, 200u);
  // From here on the server sees the same loopback connections as coming from LAN, so the next
  // request needs a credential.
  peer->store(1);
  auto refused = testing::fetch(server.port(), "GET", "/api/images", {{"Origin", "http://localhost:5173"}});
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, A);
  // The refusal must still carry the CORS header; without it a browser would hide the 401 and its
  // body from the page at that origin.
  EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(refused.header("Content-Type"), "application/json");
  auto ok = testing::fetch(server.port(), "GET", "/api/images", {{"Authorization", "Bearer " + tokens["rw"]}});
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, "passed");
  // The browser's preflight never reaches the layer.
  EXPECT_EQ(testing::fetch(server.port(), "OPTIONS", "/api/users/7", {{"Access-Control-Request-Method", "PATCH"}}).status,
            200u);
}

TEST_F(AccessControl, BodiesOfRefusedRequestsAreNeverRead) {
  // Counts handler runs. It stays at zero through all the refused uploads, which shows that none
  // got past the layer.
  auto runs = std::make_shared<std::atomic<int>>(0);
  RouterConfig config = testing::config_with(lib.dir(), [runs](Router& r) {
    r.any("/api/{*rest}", [runs](Request& req) -> asio::awaitable<Response> {
      ++*runs;
      // Answers with the number of body bytes received, so the last request of the test can show
      // that its whole body arrived.
      co_return text_response(200, std::to_string(req.body.size()));
    });
  });
  config.access_control = access_control_layer(make_access_control_state(*lib.state));
  // The address mapping matters here: a POST without an Origin from plain loopback would pass, and
  // the 401 answers below would not occur.
  testing::TestServer server(std::move(config), testing::lan_peers);

  // 400 bodies of 2 MiB from a LAN peer without a credential, eight connections at a time.
  const std::string body(2 * 1024 * 1024, 'x');
  // Kept apart from the body so that it can be sent alone. It announces 2,097,152 bytes, so a
  // server that reads the body first would wait for them.
  const std::string head = "POST /api/images/upload HTTP/1.1\r\nHost: 192.168.1.2:8790\r\n"
                           "Content-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  {
    // The answer comes before a single body byte is sent.
    testing::HttpClient c(server.port(), "127.0.0.2");
    // Only the head goes out, and the body never follows. A 401 can arrive here only if the layer
    // decides from the head.
    c.send_raw(head);
    EXPECT_EQ(c.read_response().status, 401u);
  }
  // Measured after the server has started, the 2 MiB body string exists and one refusal is done,
  // so the later difference leaves those costs out.
  const auto rss_before = testing::resident_bytes();
  // Eight threads add to these, hence atomics. The threads only count, and the checks run once on
  // the main thread after the join.
  std::atomic<int> refused{0}, closed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    // Captures by reference, so head, body and the counters must outlive the threads; the join
    // below makes sure of that. All clients share the one body string, which keeps their own
    // memory use out of the measurement.
    clients.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        testing::HttpClient c(server.port(), "127.0.0.2");
        c.send_raw(head);
        c.send_raw(body);
        auto res = c.read_response();
        // The body has to match as well as the status, so a 401 with another text doesn't count as
        // a refusal by this layer.
        if (res.status == 401u && res.body == A) ++refused;
        // The connection has to end after such a refusal. On a connection kept open, the unread
        // body bytes would be taken for the start of the next request.
        if (c.server_closed()) ++closed;
      }
    });
  }
  for (auto& t : clients) t.join();
  // 8 threads with 50 connections each make 400, so one lost or different answer fails the test.
  EXPECT_EQ(refused.load(), 400);
  EXPECT_EQ(closed.load(), 400);
  EXPECT_EQ(runs->load(), 0);
  // A generous bound on the whole process: buffering the bodies would take 800 MB.
  const auto rss_after = testing::resident_bytes();
  // 20 MiB is room for ten of these bodies, while 400 were sent. The clients run in the same
  // process, so their memory counts too.
  EXPECT_LT(rss_after, rss_before + 20 * 1024 * 1024) << rss_before << " -> " << rss_after;

  // A request that passes gets its body as before.
  auto ok = testing::fetch(server.port(), "POST", "/api/images/upload",
                           {{"Authorization", "Bearer " + tokens["rw"]}}, std::string(1000, 'y'));
  EXPECT_EQ(ok.status, 200u);
  // The handler reports the size it saw, so "1000" proves that deciding before the body is read
  // doesn't cost an accepted request any of its bytes.
  EXPECT_EQ(ok.body, "1000");
}

}  // namespace
}  // namespace tessara::server
