// The bounded-session relay on the real listener behind the access-control layer, against a fake
// svp sidecar on loopback that records what reaches it.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "addons/addon_manager.h"
#include "routes/directories/directory_server.h"
#include "routes/settings/routes.h"
#include "services/net/http_client.h"
#include "support/fake_http_server.h"
#include "support/test_env.h"

namespace tessara::routes::settings {
namespace {

namespace fs = std::filesystem;
using core::Json;
using directories::testing::DirectoryServer;
using directories::testing::ExtraRoutes;
using directories::testing::Reply;
using tessara::testing::FakeHttpServer;
using tessara::testing::FakeRequest;
using tessara::testing::FakeResponse;
using tessara::testing::write_file;

// Sixty-four characters is the length of a SHA-256 digest in hex, so this stands in for one where
// the relayed graph carries `snapshot_sha256`.
const std::string kDigest(64, 'a');

// Member order matters here. The callbacks given to `sidecar` and `server` capture `this` and lock
// `mu`, so the mutex and the values it guards are declared first: they exist before either server
// starts and outlive both. The two folders come after `server` because their initialisers call it.
struct SessionServer {
  std::mutex mu;
  std::optional<SvpGraphSnapshot> snapshot = SvpGraphSnapshot{"manager_snapshot", 7, "/run/snap/graph.vpy", kDigest};
  FakeResponse next{200, R"({"protocol_version":1})"};
  // Every request gets a copy of the same `next` until `answer` replaces it, so one scripted
  // answer can serve several calls in a row.
  FakeHttpServer sidecar{[this](const FakeRequest&) {
    std::lock_guard lock(mu);
    return next;
  }};
  DirectoryServer server{ExtraRoutes{"/api/settings",
                                     [this](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                                       SettingsRouteOptions options;
                                       // The snapshot is read under the lock on each call, not
                                       // fixed at registration, so a test can clear it while the
                                       // server is running and later requests see no graph.
                                       options.svp_snapshot = [this]() -> std::optional<SvpGraphSnapshot> {
                                         std::lock_guard lock(mu);
                                         return snapshot;
                                       };
                                       register_settings_routes(g, std::move(s), options);
                                     },
                                     true}};
  fs::path watched = server.make_folder("videos");
  fs::path outside = server.make_folder("elsewhere");

  SessionServer() {
    auto& st = server.state();
    st.addon_manager = std::make_shared<addons::AddonManager>(server.temp() / "addons-root");
    st.http_client = services::HttpClient::build({services::kHttpConnectTimeout, std::nullopt});
    const auto port = sidecar.port();
    // Whichever add-on is asked about, the port is the fake's. It is captured by value, so the
    // callback does not depend on this fixture's lifetime.
    st.addon_manager->sidecar_config().port = [port](const addons::AddonDescriptor&) -> std::optional<std::uint16_t> {
      return port;
    };
    // No add-on process exists in this test. The entry is marked running by hand so that the relay
    // finds an add-on it can talk to on the fake's port.
    st.addon_manager->update_entry("svp", [](addons::AddonRunEntry& e) {
      e.state = addons::AddonRunState::of(addons::AddonRunState::Kind::Running);
    });
    write_file(watched / "clip.mp4", "x");
    write_file(outside / "clip.mp4", "x");
    // The link gives the same file a second name inside the watched folder, so a test can tell a
    // resolved path from one passed on as received.
    fs::create_symlink(watched / "clip.mp4", watched / "link.mp4");
    // Only `watched` gets a row. `outside` holds a real file too, so a refusal there is about the
    // folder and not about a missing file.
    server.exec(server.primary(), "INSERT INTO watch_directories (path, enabled) VALUES ('" + watched.string() + "', 1)");
  }
  // A complete request as a client sends it, without the `graph` key that the relay adds itself.
  // 134217728 bytes is 128 MiB.
  Json open_body(const std::string& file) {
    return Json{{"protocol_version", 1},     {"generation", 1},        {"file_path", file},
                {"start_position", 0},       {"max_buffer_bytes", 134217728}, {"max_buffer_duration", 30}};
  }
  Reply open(const Json& body) { return server.post("/api/settings/svp/sessions", body.dump()); }
  void answer(FakeResponse r) {
    std::lock_guard lock(mu);
    next = std::move(r);
  }
};

TEST(SvpSessionsRoute, OpenAddsTheTrustedGraphAndTheCanonicalPath) {
  SessionServer s;
  Reply r = s.open(s.open_body((s.watched / "link.mp4").string()));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("cache-control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(r.header("access-control-allow-origin"), std::nullopt);
  auto got = s.sidecar.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/svp/sessions");
  EXPECT_NE(got[0].headers.find("application/json"), std::string::npos);
  // The raw text is searched rather than the parsed JSON, which also pins the key order and the
  // compact spacing of the graph object. Revision 7, the path and the digest are those of the
  // fixture's snapshot.
  EXPECT_NE(got[0].body.find(R"("graph":{"kind":"manager_snapshot","revision":7,"snapshot_path":"/run/snap/graph.vpy",)"
                             R"("snapshot_sha256":")" + kDigest + "\"}"),
            std::string::npos)
      << got[0].body;
  Json sent = Json::parse(got[0].body);
  // The request named `link.mp4`; the sidecar must get the path of `clip.mp4`, with links in the
  // parent folders resolved as well.
  EXPECT_EQ(sent["file_path"], fs::canonical(s.watched / "clip.mp4").string());
  Json expected = s.open_body(fs::canonical(s.watched / "clip.mp4").string());
  // With the graph taken out, the rest must equal the client's body with only `file_path` changed.
  // This fails if the relay drops, adds or alters another field.
  sent.erase("graph");
  EXPECT_EQ(sent, expected);
}

TEST(SvpSessionsRoute, OpenRefusalsComeBeforeAnythingIsSent) {
  SessionServer s;
  const std::string inside = (s.watched / "clip.mp4").string();
  struct Case {
    std::string body;
    unsigned status;
    std::string detail;
  };
  Json with_graph = s.open_body(inside);
  // Even a null value is refused: the presence of the key counts, not what it holds.
  with_graph["graph"] = nullptr;
  // An empty `detail` means that only the status is compared. It is used for the unparsable body,
  // whose message is checked by its prefix after the loop. A `file_path` of 42 gets the same
  // answer as one that is absent.
  const Case cases[] = {
      {"{", 400, ""},
      {"[1]", 400, "Session request must be an object"},
      {with_graph.dump(), 400, "SVP graph selection is owned by the desktop Manager bridge"},
      {Json{{"file_path", 42}}.dump(), 400, "file_path is required"},
      {Json{{"generation", 1}}.dump(), 400, "file_path is required"},
      {s.open_body((s.outside / "clip.mp4").string()).dump(), 403, "Path is not within a watched directory"},
  };
  for (const auto& c : cases) {
    Reply r = s.server.post("/api/settings/svp/sessions", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail) << c.body;
    }
  }
  // `rfind` with position 0 can match only at the start, so this is a prefix test; the parser's
  // own wording after it is left open.
  EXPECT_EQ(s.server.post("/api/settings/svp/sessions", "{").detail().rfind("Invalid session request: ", 0), 0u);

  // Without a trusted graph: refused first, even for a file outside every watched folder.
  s.snapshot.reset();
  Reply none = s.open(s.open_body((s.outside / "clip.mp4").string()));
  EXPECT_EQ(none.status, 503u);
  EXPECT_EQ(none.detail(), "No trusted SVP Manager graph is available");
  EXPECT_EQ(s.open(with_graph).status, 400u);  // the graph key is refused before the snapshot is looked at

  // Each path hides something in percent-encoding that would change its meaning once decoded:
  // `%2E%2E` is "..", `%2F` is a slash inside one segment, and `%2e` is a single dot.
  for (const char* path : {"/api/settings/svp/sessions/abc/%2E%2E/x", "/api/settings/svp/sessions/a%2Fb/events",
                           "/api/settings/svp/sessions/abc/%2e"}) {
    Reply r = s.server.get(path);
    EXPECT_EQ(r.status, 400u) << path;
    EXPECT_EQ(r.detail(), "Invalid SVP session path") << path;
  }
  // This covers the whole test: neither the body checks, the 503 nor the path checks let a request
  // through.
  EXPECT_TRUE(s.sidecar.requests().empty());
}

TEST(SvpSessionsRoute, OtherRequestsAreRelayedAsSent) {
  SessionServer s;
  s.answer(FakeResponse{410, R"({"detail":{"code":"cursor_expired","message":"event cursor is older than retained history"}})",
                        "Gone"});
  Reply r = s.server.get("/api/settings/svp/sessions/abc/events?after=5&limit=10");
  EXPECT_EQ(r.status, 410u);
  EXPECT_EQ(r.json()["detail"]["code"], "cursor_expired");
  EXPECT_EQ(r.header("content-type"), "application/json");

  s.answer(FakeResponse{200, "fmp4", "OK", "video/mp4"});
  r = s.server.get("/api/settings/svp/sessions/abc/segments/1/a%20b.m4s");
  EXPECT_EQ(r.body, "fmp4");
  EXPECT_EQ(r.header("content-type"), "video/mp4");

  s.answer(FakeResponse{405, R"({"detail":"Method Not Allowed"})", "Method Not Allowed"});
  // The 405 is the sidecar's own answer, as the third recorded request below shows; the relay does
  // not refuse this method itself.
  EXPECT_EQ(s.server.get("/api/settings/svp/sessions").status, 405u);
  s.answer(FakeResponse{200, "{}"});
  EXPECT_EQ(s.server.request("DELETE", "/api/settings/svp/sessions/abc/segments", R"({"sequence":3})", "application/json")
                .status,
            200u);
  // Unlike the call before it, this DELETE has no body, and the last two checks of the test
  // require that the relay then sends neither a body nor a JSON content type.
  EXPECT_EQ(s.server.request("DELETE", "/api/settings/svp/sessions/abc?expected_generation=2&protocol_version=1").status,
            200u);

  auto got = s.sidecar.requests();
  // The indexes below follow the order of the five calls above, so a call added in between shifts
  // them.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].target, "/svp/sessions/abc/events?after=5&limit=10");
  EXPECT_EQ(got[1].target, "/svp/sessions/abc/segments/1/a%20b.m4s");
  EXPECT_EQ(got[2].method, "GET");
  EXPECT_EQ(got[2].target, "/svp/sessions");
  EXPECT_EQ(got[3].method, "DELETE");
  EXPECT_EQ(got[3].body, R"({"sequence":3})");
  EXPECT_NE(got[3].headers.find("application/json"), std::string::npos);
  EXPECT_EQ(got[4].target, "/svp/sessions/abc?expected_generation=2&protocol_version=1");
  EXPECT_EQ(got[4].body, "");
  EXPECT_EQ(got[4].headers.find("application/json"), std::string::npos);
}

TEST(SvpSessionsRoute, OtherMachinesNeedACredentialToChangeASession) {
  SessionServer s;
  s.server.set_caller("192.168.1.20");
  const Json ack = {{"protocol_version", 1}, {"generation", 1}, {"sequence", 0}};
  // The clip is in a watched folder and the body is complete, so the 401 can only come from the
  // missing credential.
  EXPECT_EQ(s.open(s.open_body((s.watched / "clip.mp4").string())).status, 401u);
  EXPECT_EQ(s.server.request("DELETE", "/api/settings/svp/sessions/abc/segments", ack.dump(), "application/json").status,
            401u);
  EXPECT_EQ(s.server.post("/api/settings/svp/sessions/abc/seek", "{}").status, 401u);
  EXPECT_EQ(s.server.request("DELETE", "/api/settings/svp/sessions/abc?expected_generation=1").status, 401u);
  // This has to stand before the GET below, which needs no credential and does reach the sidecar.
  EXPECT_TRUE(s.sidecar.requests().empty());
  EXPECT_EQ(s.server.get("/api/settings/svp/sessions/abc/events").status, 200u);
}

}  // namespace
}  // namespace tessara::routes::settings
