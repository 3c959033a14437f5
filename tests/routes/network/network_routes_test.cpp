// The /api/network routes on the real listener, with the machine's addresses and the clocks
// replaced by the test.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "routes/directories/directory_server.h"
#include "routes/network/routes.h"
#include "server/jwt.h"

namespace tessara::routes::network::testing {
namespace {

using core::Json;
using directories::testing::DirectoryServer;
using directories::testing::ExtraRoutes;
using directories::testing::Reply;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// What the routes see of the machine; changed by the test between requests.
struct Machine {
  // Guards the fields below, because the callbacks can run on a server thread while the test
  // changes a value.
  std::mutex mu;
  // This feeds local_ip and local_url, while the list below feeds all_local_ips and the tailscale
  // address. The two are independent, so a test can drop one and keep the other.
  std::optional<std::string> lan = "192.168.1.20";
  std::vector<std::string> listed = {"192.168.1.20", "100.101.102.103"};
  // Time stands still until advance() is called, so a nonce's age is exactly the seconds a test
  // adds.
  Steady::time_point mono = Steady::time_point(std::chrono::hours(1000));

  // The callbacks hold a pointer to this object and read it when called, so a change shows in the
  // next request. The object must therefore outlive the server that keeps them.
  NetworkRouteOptions options() {
    NetworkRouteOptions o;
    o.addresses.lan_ip = [this] {
      std::lock_guard l(mu);
      return lan;
    };
    o.addresses.interfaces = [this] {
      std::lock_guard l(mu);
      platform::NetworkInterface i{"eth0", {}};
      for (const auto& a : listed) i.addresses.push_back(boost::asio::ip::make_address_v4(a));
      return std::vector<platform::NetworkInterface>{i};
    };
    o.clocks.monotonic = [this] {
      std::lock_guard l(mu);
      return mono;
    };
    return o;
  }
  void advance(std::chrono::seconds s) {
    std::lock_guard l(mu);
    mono += s;
  }
};

class NetworkRoutes : public ::testing::Test {
 protected:
  NetworkRoutes()
      : server(ExtraRoutes{"/api/network", [this](server::RouteGroup& g, std::shared_ptr<core::AppState> state) {
                             register_network_routes(g, std::move(state), machine.options());
                           }}) {
    // The port is known only once the server is listening, so the state is completed here and not
    // in the initializer. The fixed signing secret lets a test decode the tokens the server
    // issues, and a new nonce store means no test sees another's nonces.
    server.state().port = server.port();
    server.state().signing_secret = std::string(64, 'a');
    server.state().handshake_nonces = std::make_shared<services::HandshakeNonces>();
  }
  fs::path settings_file() const { return server.primary().root / "settings.json"; }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next request. Binary mode on both sides keeps the bytes unchanged for before-and-after
  // comparisons.
  void write_settings(const std::string& text) const { std::ofstream(settings_file(), std::ios::binary) << text; }
  std::string read_settings() const {
    std::ifstream in(settings_file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string running() const { return std::to_string(server.port()); }

  // Declared before the server because members are built in order and destroyed in reverse: the
  // route callbacks point into it, so it must exist first and go last.
  Machine machine;
  DirectoryServer server;
};

TEST_F(NetworkRoutes, GetAnswersTheMergedSettingsWithTheMachinesAddresses) {
  // With no settings file the answer is made of defaults alone, which pins them: ports 8790 and
  // 8791, level local_network and the switches off.
  fs::remove(settings_file());
  Reply r = server.get("/api/network");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"all_local_ips":["192.168.1.20","100.101.102.103"],"local_ip":"192.168.1.20",)"
                    R"("local_url":null,"public_url":null,"settings":{"allow_settings_local_network":false,)"
                    R"("auth_required_level":"local_network","local_network_enabled":false,"local_port":8790,)"
                    R"("public_network_enabled":false,"public_port":8791,"upnp_enabled":false},"upnp_status":null})");

  // A stored value of the wrong type does not fail the request. A switch counts as on only when it
  // is the boolean true, so "true" and 1 leave it off, and a port that is text or negative gives
  // way to the running port. A valid 9000 is used as stored, although the server listens
  // elsewhere.
  const struct {
    std::string network;
    Json local_url;
    Json upnp_status;
  } cases[] = {
      {R"({"local_network_enabled":true,"local_port":9000})", "http://192.168.1.20:9000", nullptr},
      {R"({"local_network_enabled":"true","local_port":9000})", nullptr, nullptr},
      {R"({"local_network_enabled":true,"local_port":"9000"})", "http://192.168.1.20:" + running(), nullptr},
      {R"({"local_network_enabled":true,"local_port":-5})", "http://192.168.1.20:" + running(), nullptr},
      {R"({"upnp_enabled":true})", nullptr, Json{{"external_ip", nullptr}, {"gateway_found", false}}},
      {R"({"upnp_enabled":1})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    write_settings(R"({"network":)" + c.network + "}");
    const Json j = server.get("/api/network").json();
    EXPECT_EQ(j["local_url"], c.local_url) << c.network;
    EXPECT_EQ(j["upnp_status"], c.upnp_status) << c.network;
    // The seven known settings are present whether or not the file names them.
    EXPECT_EQ(j["settings"].size(), 7u) << c.network;
  }
  {
    std::lock_guard l(machine.mu);
    machine.lan.reset();
  }
  write_settings(R"({"network":{"local_network_enabled":true}})");
  const Json j = server.get("/api/network").json();
  EXPECT_TRUE(j["local_ip"].is_null());
  EXPECT_TRUE(j["local_url"].is_null());
}

TEST_F(NetworkRoutes, UpdateRefusalsAndAnswer) {
  write_settings(R"({"network":{"foo":1},"theme":"dark"})");
  const std::string before = read_settings();
  // Values that do not fit their field's type, 65536 being one past the largest 16-bit number, and
  // repeated fields give 422. A well-formed but unknown level gives 400, and the levels are
  // matched by case, so "Always" is refused.
  const struct {
    std::string body;
    unsigned status;
    std::string text;
  } refused[] = {
      {R"({"local_port":65536})", 422u, "invalid value: integer `65536`, expected u16"},
      {R"({"local_port":-1})", 422u, "invalid value: integer `-1`, expected u16"},
      {R"({"upnp_enabled":true,"upnp_enabled":false})", 422u, "duplicate field `upnp_enabled`"},
      {R"({"auth_required_level":"Always"})", 400u,
       "Invalid auth_required_level: Always. Must be one of: none, public, local_network, always"},
  };
  for (const auto& c : refused) {
    Reply r = server.post("/api/network", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.body << " " << r.body;
  }
  EXPECT_EQ(server.post("/api/network", "{}", std::nullopt).status, 415u);
  // One comparison after the refusals proves that none of them wrote to the file.
  EXPECT_EQ(read_settings(), before);

  // Port 0 fits 16 bits and is stored. A null level leaves the default, and the unknown "extra" is
  // dropped from the answer, while the unknown "foo" already in the file is kept. The "theme" key
  // outside the network section must survive the rewrite as well.
  Reply ok = server.post("/api/network", R"({"local_port":0,"auth_required_level":null,"extra":5})");
  ASSERT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(ok.body, R"({"restart_required":true,"settings":{"allow_settings_local_network":false,)"
                     R"("auth_required_level":"local_network","foo":1,"local_network_enabled":false,"local_port":0,)"
                     R"("public_network_enabled":false,"public_port":8791,"upnp_enabled":false},"success":true})");
  EXPECT_EQ(Json::parse(read_settings())["theme"], "dark");

  // An array has no place for a network section, so the update refuses and leaves the file as it
  // was, even for an empty change. Reading is more lenient and answers the defaults.
  write_settings("[1]");
  Reply array = server.post("/api/network", "{}");
  EXPECT_EQ(array.status, 500u);
  EXPECT_EQ(array.detail(), "Settings file is not a JSON object");
  EXPECT_EQ(read_settings(), "[1]");
  EXPECT_EQ(server.get("/api/network").json()["settings"]["local_port"], 8790);
}

TEST_F(NetworkRoutes, AddressesUseTheRunningPort) {
  // The stored port 1 must not appear in the answer: these addresses carry the port the server is
  // listening on, unlike local_url in the settings answer, which prefers the stored one.
  write_settings(R"({"network":{"local_network_enabled":true,"local_port":1}})");
  Reply r = server.get("/api/network/addresses");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"local_url":"http://192.168.1.20:)" + running() + R"(","server_id":")" + server.primary_uuid() +
                        R"(","server_port":)" + running() + R"(,"tailscale_url":"http://100.101.102.103:)" + running() +
                        R"("})");
  write_settings(R"({"network":{"local_network_enabled":false}})");
  {
    std::lock_guard l(machine.mu);
    machine.listed = {"100.128.0.1"};
  }
  const Json j = server.get("/api/network/addresses").json();
  EXPECT_TRUE(j["local_url"].is_null());
  EXPECT_TRUE(j["tailscale_url"].is_null());
}

TEST_F(NetworkRoutes, PortTestAnswersAndRefusals) {
  Reply r = server.post("/api/network/test-port", R"({"port":)" + running() + "}");
  ASSERT_EQ(r.status, 200u) << r.body;
  // The test listener holds its port on loopback only, which an all-interfaces bind still meets.
  EXPECT_EQ(r.body, R"x({"available":false,"error":"Address already in use (os error 98)","port":)x" + running() + "}");
  // Binding port 0 asks the system for some free port, so it succeeds whatever else is running.
  EXPECT_EQ(server.post("/api/network/test-port", R"({"port":0})").body, R"({"available":true,"error":null,"port":0})");
  EXPECT_EQ(server.post("/api/network/test-port", R"({"port":70000})").status, 422u);
  Reply missing = server.post("/api/network/test-port", "{}");
  EXPECT_EQ(missing.status, 422u);
  EXPECT_NE(missing.body.find("missing field `port`"), std::string::npos) << missing.body;
}

TEST_F(NetworkRoutes, HandshakeIssuesADeviceTokenAndRecordsThePairedDevice) {
  write_settings(R"({"network":{"local_port":1,"auth_required_level":"public"}})");
  const Json qr = server.get("/api/network/qr-data").json();
  // The stored port 1 is passed over for the running one here too, and the local address is given
  // although local_network_enabled is not set.
  EXPECT_EQ(qr["local"], "http://192.168.1.20:" + running());
  EXPECT_EQ(qr["tailscale"], "http://100.101.102.103:" + running());
  EXPECT_EQ(qr["auth"], false);
  const std::string first = qr["nonce"];
  // Two nonces are outstanding at once; issuing the second must not cancel the first, since both
  // are redeemed below.
  const std::string second = server.get("/api/network/qr-data").json()["nonce"];

  // Exactly 300 seconds is still within a nonce's life; the later case with 301 shows the other
  // side of the limit.
  machine.advance(std::chrono::seconds(300));
  for (const auto& nonce : {first, second}) {
    Reply r = server.post("/api/network/verify-handshake", Json{{"nonce", nonce}}.dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json j = r.json();
    // Comparing the whole list of keys, and not just looking up the expected ones, makes an added
    // field fail the test too.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"serverId", "serverName", "success", "token", "verified"}));
    EXPECT_EQ(j["serverId"], server.primary_uuid());
    EXPECT_EQ(j["serverName"], "Local Library");
    const server::Claims claims = server::decode_jwt_claims(j["token"].get<std::string>(), std::string(64, 'a'));
    ASSERT_TRUE(claims.device_id);
    EXPECT_EQ(claims.username, "Android device");
    // The stored row is found through the device id inside the token, which ties the two together:
    // a token naming a device that was not recorded would count 0.
    EXPECT_EQ(server.query_int(server.primary(),
                               "SELECT COUNT(*) FROM paired_devices WHERE device_id = '" + *claims.device_id +
                                   "' AND public_key_fingerprint = 'legacy-qr:" + *claims.device_id +
                                   "' AND display_name = 'Android device' AND public_key_spki = '' AND "
                                   "last_seen_at IS NOT NULL AND revoked_at IS NULL"),
              1);
  }
  // Two handshakes leave two rows, so each nonce made a device of its own.
  EXPECT_EQ(server.query_int(server.primary(), "SELECT COUNT(*) FROM paired_devices"), 2);

  // A nonce works once. A used one is answered like one that never existed.
  Reply again = server.post("/api/network/verify-handshake", Json{{"nonce", first}}.dump());
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.detail(), "Invalid handshake nonce. It may have already been used or never existed.");

  const std::string late = server.get("/api/network/qr-data").json()["nonce"];
  // Time counts from when the nonce was issued, so the 300 seconds added earlier do not matter and
  // this one is 301 seconds old.
  machine.advance(std::chrono::seconds(301));
  Reply expired = server.post("/api/network/verify-handshake", Json{{"nonce", late}}.dump());
  EXPECT_EQ(expired.status, 400u);
  EXPECT_EQ(expired.detail(), "Handshake nonce has expired");
  // The expired attempt removed the nonce, so a second try no longer reports expiry.
  EXPECT_EQ(server.post("/api/network/verify-handshake", Json{{"nonce", late}}.dump()).detail(),
            "Invalid handshake nonce. It may have already been used or never existed.");
  EXPECT_EQ(server.post("/api/network/verify-handshake", R"({"nonce":5})").status, 422u);
  // Still two: none of the refused handshakes recorded a device.
  EXPECT_EQ(server.query_int(server.primary(), "SELECT COUNT(*) FROM paired_devices"), 2);
}

}  // namespace
}  // namespace tessara::routes::network::testing
