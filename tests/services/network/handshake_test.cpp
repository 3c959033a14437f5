/*
 * Builds QR payloads from a temporary settings file, fixed addresses and hand-driven clocks, then
 * spends the nonces they contain. Each build_qr_payload call stores a new nonce in the
 * HandshakeNonces it is given, and consume_handshake_nonce later takes it out again. Age is
 * measured on the monotonic clock, while the wall clock supplies the expiry time printed in the
 * payload. The tests move the two clocks separately to show which one each result depends on.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "core/app_error.h"
#include "core/json.h"
#include "services/network/handshake.h"
#include "support/test_env.h"

namespace tessara::services::network {
namespace {

using core::Json;
using std::chrono::seconds;
using Steady = std::chrono::steady_clock;

// The callables capture this, so the object must outlive them, and a change to mono or wall shows
// up in clocks handed out earlier.
struct FakeClocks {
  Steady::time_point mono = Steady::time_point(std::chrono::hours(1000));
  core::SystemTime wall = core::SystemTime(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(250));
  HandshakeClocks clocks() {
    return HandshakeClocks{[this] { return mono; }, [this] { return wall; }};
  }
};

// Returns a marker when nothing is thrown, so a missing error shows up as a text mismatch. An
// exception that is not an AppError passes through and fails the test.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::AppError& e) {
    return e.message();
  }
  return "<no error>";
}

// Both lambdas copy their data, so the result stays usable after the arguments are gone.
AddressSources sources(std::optional<std::string> lan, std::vector<std::string> listed) {
  return AddressSources{[lan] { return lan; },
                        [listed] {
                          platform::NetworkInterface i{"eth0", {}};
                          for (const auto& a : listed) i.addresses.push_back(boost::asio::ip::make_address_v4(a));
                          return std::vector<platform::NetworkInterface>{i};
                        }};
}

TEST(QrPayload, KeysInByteOrderWithTheRunningPortAndAuthPerLevel) {
  tessara::testing::TempDir dir;
  FakeClocks fake;
  HandshakeNonces nonces;
  // Auth is on for the exact strings "local_network" and "always". A different case or a value
  // that is not a string, such as 7, turns it off.
  const struct {
    const char* level_json;
    bool auth;
  } levels[] = {{"\"none\"", false}, {"\"public\"", false}, {"\"local_network\"", true},
                {"\"always\"", true}, {"\"ALWAYS\"", false}, {"7", false}};
  for (const auto& l : levels) {
    // The temporary stream closes at the end of this statement, so the settings are on disk before
    // the payload is built. Opening it again truncates the previous round's text.
    std::ofstream(dir / "settings.json")
        << R"({"network":{"local_port":1234,"auth_required_level":)" << l.level_json << "}}";
    // 45678 differs from the stored local_port of 1234 on purpose: the URLs must carry the port
    // passed in, not the configured one.
    const Json p = build_qr_payload(dir.path(), 45678, sources("192.168.1.20", {"100.101.102.103"}), nonces,
                                    fake.clocks());
    EXPECT_EQ(p["auth"], l.auth) << l.level_json;
    std::vector<std::string> keys;
    for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"auth", "cert_fingerprint", "fingerprint", "local", "name", "nonce",
                                              "nonce_expires", "public", "tailscale", "type", "version"}));
    EXPECT_EQ(p["local"], "http://192.168.1.20:45678");
    EXPECT_EQ(p["tailscale"], "http://100.101.102.103:45678");
    EXPECT_TRUE(p["cert_fingerprint"].is_null() && p["fingerprint"].is_null() && p["public"].is_null());
    EXPECT_EQ(p["name"], "BrindleHub");
    EXPECT_EQ(p["type"], "tessara");
    EXPECT_EQ(p["version"], 2);
    // The fake wall time of 1,700,000,000.250 s is 22:13:20.250 UTC, and the 300 s lifetime brings
    // it to 22:18:20.250.
    EXPECT_EQ(p["nonce_expires"], "2023-11-14T22:18:20.250+00:00");
    // The pattern is a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a
    // or b.
    EXPECT_TRUE(std::regex_match(p["nonce"].get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  }
  // The monotonic clock never moved, so nothing was pruned and there is one nonce per level.
  EXPECT_EQ(nonces.size(), std::size(levels));
  const Json none = build_qr_payload(dir.path(), 1, sources(std::nullopt, {"100.128.0.1"}), nonces, fake.clocks());
  EXPECT_TRUE(none["local"].is_null());
  EXPECT_TRUE(none["tailscale"].is_null());
}

TEST(Handshake, ANonceVerifiesOnceUpToItsLifetimeOnTheMonotonicClock) {
  tessara::testing::TempDir dir;
  FakeClocks fake;
  HandshakeNonces nonces;
  auto make = [&] {
    return build_qr_payload(dir.path(), 1, sources(std::nullopt, {}), nonces, fake.clocks())["nonce"].get<std::string>();
  };
  const std::string at_limit = make();
  const std::string past_limit = make();
  EXPECT_NE(at_limit, past_limit);
  // The wall clock jumping back must not matter.
  fake.wall -= std::chrono::hours(48);
  // Both nonces are now exactly 300 s old, and that age is still accepted.
  fake.mono += seconds(300);
  EXPECT_NO_THROW(consume_handshake_nonce(nonces, at_limit, fake.mono));
  // The first use removed the nonce, so a second use gets the same text as one that was never
  // issued.
  EXPECT_EQ(error_text([&] { consume_handshake_nonce(nonces, at_limit, fake.mono); }), kInvalidNonceText);
  // At 301 s the nonce has expired but is still stored, because no payload was built in between. A
  // make() call here would prune it and change the error to the invalid text.
  fake.mono += seconds(1);
  EXPECT_EQ(error_text([&] { consume_handshake_nonce(nonces, past_limit, fake.mono); }), kExpiredNonceText);
  // The expired attempt removed the nonce too, so trying again reports it as invalid.
  EXPECT_EQ(error_text([&] { consume_handshake_nonce(nonces, past_limit, fake.mono); }), kInvalidNonceText);
  EXPECT_EQ(error_text([&] { consume_handshake_nonce(nonces, "never-made", fake.mono); }), kInvalidNonceText);
  // A clock reading earlier than the nonce counts as age zero.
  const std::string young = make();
  EXPECT_NO_THROW(consume_handshake_nonce(nonces, young, fake.mono - seconds(10)));
}

// Pruning happens while a payload is built, so the third make() is what drops the first nonce.
TEST(Handshake, ANewPayloadPrunesOnlyNoncesPastTheLifetime) {
  tessara::testing::TempDir dir;
  FakeClocks fake;
  HandshakeNonces nonces;
  auto make = [&] {
    return build_qr_payload(dir.path(), 1, sources(std::nullopt, {}), nonces, fake.clocks())["nonce"].get<std::string>();
  };
  const std::string old = make();
  fake.mono += seconds(200);
  const std::string younger = make();
  fake.mono += seconds(101);  // old is 301 s, younger 101 s
  const std::string fresh = make();
  EXPECT_FALSE(nonces.get(old));
  EXPECT_TRUE(nonces.get(younger));
  EXPECT_TRUE(nonces.get(fresh));
}

}  // namespace
}  // namespace tessara::services::network
