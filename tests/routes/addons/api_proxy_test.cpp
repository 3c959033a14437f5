// The add-on API proxy on the real listener behind the access-control layer, with a loopback fake
// standing in for the sidecar of every add-on the test marks running.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addons/addon_manager.h"
#include "core/json.h"
#include "routes/addons/api_proxy.h"
#include "routes/addons/routes.h"
#include "routes/directories/directory_server.h"
#include "server/jwt.h"
#include "server/middleware/access_control.h"
#include "services/net/http_client.h"
#include "routes/images/list.h"
#include "support/fake_http_server.h"
#include "support/held_http_server.h"
#include "support/scoped_env.h"
#include "support/sidecar_fixture.h"
#include "support/stream_reader.h"

namespace tessara::routes::addons {
namespace {

namespace ta = tessara::addons;
using directories::testing::DirectoryServer;
using directories::testing::ExtraRoutes;
using directories::testing::Reply;
using tessara::testing::FakeHttpServer;
using tessara::testing::FakeRequest;
using tessara::testing::FakeResponse;

// The value of a header in a fake's raw header block, or nullopt.
std::optional<std::string> sent_header(const FakeRequest& r, std::string name) {
  // Both names are folded to lower case, this copy once and each header name as it is read, so the
  // match ignores case.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t pos = 0;
  // Text before the first CRLF is skipped, so a header is seen only when a CRLF stands in front of
  // it.
  while ((pos = r.headers.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    const auto end = r.headers.find("\r\n", pos);
    // The last line may lack a closing CRLF; its value then runs to the end of the block.
    std::string line = r.headers.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string n = line.substr(0, colon);
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The first matching line wins and the spaces after its colon are dropped, so "Accept:  a"
    // gives "a".
    if (n == name) return line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return std::nullopt;
}

// Every add-on resolves to the one fake sidecar, which replies with whatever answer_ holds when
// the request arrives. A test therefore shapes the reply by changing answer_ before it sends, and
// reads sidecar_.requests() afterwards to see what was really relayed.
class AddonProxy : public ::testing::Test {
 protected:
  AddonProxy()
      : sidecar_([this](const FakeRequest&) { return answer_; }),
        server_(ExtraRoutes{"/api/addons",
                            [](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                              register_addon_routes(g, std::move(s));
                            },
                            true}) {
    auto& state = server_.state();
    // The manager has to be in place before set_port and run below, because both reach through
    // this pointer.
    state.addon_manager = std::make_shared<ta::AddonManager>(server_.temp() / "addons");
    state.http_client = services::HttpClient::build({services::kHttpConnectTimeout, std::nullopt});
    set_port(sidecar_.port());
    run("cast");
    run("brindle-create");
  }

  // The callback ignores which add-on is asked about, so one port serves them all. Calling this
  // again replaces the callback, which is how a test later points the proxy at a dead port.
  void set_port(std::uint16_t port) {
    server_.state().addon_manager->sidecar_config().port = [port](const ta::AddonDescriptor&) {
      return std::optional<std::uint16_t>(port);
    };
  }
  // Only the state in the entry is changed here; the fake sidecar takes the place of a real
  // process.
  void run(const std::string& id) {
    server_.state().addon_manager->update_entry(
        id, [](ta::AddonRunEntry& e) { e.state = ta::AddonRunState::of(ta::AddonRunState::Kind::Running); });
  }
  // A LAN caller holding a valid write credential.
  void lan_writer() {
    // The row goes in first because the token below carries the id that the database gives it.
    server_.exec(server_.primary(),
                 "INSERT INTO users (username, password_hash, access_level, can_write) VALUES ('w', 'x', "
                 "'local_network', 1)");
    const auto id = server_.query_int(server_.primary(), "SELECT id FROM users WHERE username = 'w'");
    server::Claims writer{id, "w", "local_network", true, std::nullopt, std::nullopt, std::nullopt};
    // The token is signed with the server's own signing secret, so the listener accepts it as one
    // it issued. The header stays set for the requests that follow.
    server_.set_header("Authorization",
                       "Bearer " + server::encode_access_token(
                                       {}, writer, server::HmacKey::from_secret(server_.state().signing_secret)));
    // A private, non-loopback address makes the caller a LAN client; without it the host-only
    // checks would not apply.
    server_.set_caller("192.168.1.40");
  }

  // Declared before sidecar_, whose handler reads it, so it is built earlier and destroyed later
  // than the server using it.
  FakeResponse answer_{200, R"({"ok":true})"};
  FakeHttpServer sidecar_;
  DirectoryServer server_;
};

TEST_F(AddonProxy, SendsMethodPathQueryAndBodyToTheSidecar) {
  struct Case {
    std::string method, target, body, sent_target;
  };
  // The sidecar's target is what follows "/api/addons/cast/api". A query is kept, a bare trailing
  // "?" vanishes, and "%20" stays encoded: "/api/addons/cast/api/queue%20x" arrives as
  // "/queue%20x". PROPFIND shows that methods beyond the common ones pass too.
  const std::vector<Case> cases = {
      {"GET", "/api/addons/cast/api/devices?refresh=1", "", "/devices?refresh=1"},
      {"GET", "/api/addons/cast/api/devices?", "", "/devices"},
      {"DELETE", "/api/addons/cast/api/a/b", "", "/a/b"},
      {"POST", "/api/addons/cast/api/play", R"({"url":"x"})", "/play"},
      {"PROPFIND", "/api/addons/cast/api/queue%20x", "", "/queue%20x"},
  };
  for (const auto& c : cases) {
    // Requests pile up across the cases, so each case compares against the count taken just before
    // it to prove that exactly one call was relayed.
    const std::size_t before = sidecar_.requests().size();
    Reply r = server_.request(c.method, c.target, c.body, c.body.empty() ? std::nullopt
                                                                           : std::optional<std::string>("application/json"));
    SCOPED_TRACE(c.method + " " + c.target);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})");
    const auto sent = sidecar_.requests();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().method, c.method);
    EXPECT_EQ(sent.back().target, c.sent_target);
    EXPECT_EQ(sent.back().body, c.body);
  }
}

TEST_F(AddonProxy, PassesOnlyTheListedHeadersEachWay) {
  // A 404 from the sidecar has to come back as it is, with its own body, and not as one of the
  // proxy's own failures.
  answer_.status = 404;
  answer_.reason = "Not Found";
  answer_.body = R"({"detail":"no such device"})";
  answer_.extra_headers =
      "Content-Disposition: attachment; filename=\"d.json\"\r\nCache-Control: max-age=99\r\nSet-Cookie: a=b\r\n";
  server_.set_header("Authorization", "Bearer sidecar-token");
  server_.set_header("Accept", "application/json");
  server_.set_header("Cookie", "session=1");
  server_.set_header("Range", "bytes=0-1");
  server_.set_header("User-Agent", "browser/1");
  // This content type carries two non-ASCII bytes. The checks below expect no content-type at the
  // sidecar, while the body must still arrive.
  Reply r = server_.request("POST", "/api/addons/cast/api/devices", "{}", std::string("application/json; x=\xC3\xA9"));
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, R"({"detail":"no such device"})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"d.json\"");
  // Only the sidecar's own value is ruled out; the listener may set a cache-control of its own.
  EXPECT_NE(r.header("cache-control"), "max-age=99");
  EXPECT_FALSE(r.header("set-cookie"));

  const FakeRequest sent = sidecar_.requests().back();
  EXPECT_EQ(sent.body, "{}");
  EXPECT_EQ(sent_header(sent, "authorization"), "Bearer sidecar-token");
  EXPECT_EQ(sent_header(sent, "accept"), "application/json");
  // The test sends no Expect header, so that entry checks that the relay's own client adds none
  // either.
  for (const char* dropped : {"content-type", "cookie", "range", "user-agent", "expect"})
    EXPECT_FALSE(sent_header(sent, dropped)) << dropped;
}

TEST_F(AddonProxy, FailuresAnswerWithTheirStatusAndDetail) {
  // "svp" is not running; "nope" is not in the catalogue.
  for (const char* id : {"svp", "nope"}) {
    // A known but stopped add-on and an unknown one get the same status and wording, so a caller
    // can't tell them apart.
    Reply r = server_.post(std::string("/api/addons/") + id + "/api/x", "{}");
    EXPECT_EQ(r.status, 503u) << id;
    EXPECT_EQ(r.detail(), std::string("Addon '") + id + "' is not running or not found");
  }

  answer_.body = "partial";
  // The head promises 1000 bytes but only the 7 of "partial" follow, so the read breaks off after
  // the sidecar has answered. That is a 500, unlike the 503 for a sidecar that can't be reached.
  answer_.declared_length = 1000;
  Reply cut = server_.get("/api/addons/cast/api/big");
  EXPECT_EQ(cut.status, 500u);
  EXPECT_TRUE(cut.detail().starts_with("Failed to read response from addon 'cast': ")) << cut.detail();

  // The port is swapped for a free one, so the connection itself fails. Only the start of the
  // detail is compared, because an error text follows it.
  set_port(tessara::testing::free_loopback_port());
  Reply closed = server_.get("/api/addons/cast/api/x");
  EXPECT_EQ(closed.status, 503u);
  EXPECT_TRUE(closed.detail().starts_with("Failed to reach addon 'cast': ")) << closed.detail();
}

// The sidecars listen on loopback: a proxy named by the environment never stands in between.
TEST_F(AddonProxy, SidecarsAreReachedDirectlyWhateverProxyTheEnvironmentNames) {
  // This body differs from the sidecar's, so a detour would show in the reply as well as in the
  // request counts.
  FakeHttpServer proxy([](const FakeRequest&) { return FakeResponse{200, R"({"via":"proxy"})"}; });
  tessara::testing::ScopedEnv env;
  // An inherited exemption could cover loopback and let the test pass even with a client that
  // obeys proxy variables, so both spellings are cleared first.
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.set(name, std::nullopt);
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.set(name, proxy.base_url());
  Reply r = server_.get("/api/addons/cast/api/devices");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(sidecar_.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(AddonProxy, RequestBodiesAreLimitedToTenMebibytes) {
  // The limit is inclusive: a body of exactly kAddonProxyBodyLimit bytes passes whole, and one
  // byte more is refused with 400. The sidecar's count stays at 1 after the refusal, so no part of
  // an oversized body is relayed.
  const std::string full(kAddonProxyBodyLimit, 'b');
  Reply ok = server_.request("PUT", "/api/addons/cast/api/upload", full, std::string("application/octet-stream"));
  ASSERT_EQ(ok.status, 200u) << ok.body;
  ASSERT_EQ(sidecar_.requests().size(), 1u);
  EXPECT_EQ(sidecar_.requests().back().body.size(), kAddonProxyBodyLimit);

  Reply over = server_.request("PUT", "/api/addons/cast/api/upload", full + "b", std::string("application/octet-stream"));
  EXPECT_EQ(over.status, 400u);
  EXPECT_TRUE(over.detail().starts_with("Failed to read request body: ")) << over.detail();
  EXPECT_EQ(sidecar_.requests().size(), 1u);
}

TEST_F(AddonProxy, CreationSidecarNeverSeesTheCallersCredential) {
  server_.set_header("Authorization", "");
  Reply local = server_.get("/api/addons/brindle-create/api/create/status");
  ASSERT_EQ(local.status, 200u) << local.body;

  lan_writer();
  Reply lan = server_.get("/api/addons/brindle-create/api/create/status");
  ASSERT_EQ(lan.status, 200u) << lan.body;
  // Both the local and the LAN request are checked. For "cast" the same header is passed on, so
  // dropping it is particular to this add-on.
  for (const auto& sent : sidecar_.requests()) EXPECT_FALSE(sent_header(sent, "authorization")) << sent.target;
}

TEST_F(AddonProxy, CreationControllerPathsAreForLoopbackCallersOnly) {
  // The caller has a valid write credential, so the 403s below come from its address and not from
  // missing rights.
  lan_writer();
  const std::string host_only_error = std::string(server::kHostOnlyError);
  // The last three spellings hide a controller path behind a dot segment, a doubled slash and an
  // encoded slash. They must be judged by what they resolve to: "create/x/../config" counts as
  // "create/config".
  for (const char* rest : {"create/config", "create/setup", "create/cancel-setup", "create/backend/start",
                           "create/x/../config", "create//setup", "create%2Fconfig"}) {
    Reply r = server_.post(std::string("/api/addons/brindle-create/api/") + rest, "{}");
    EXPECT_EQ(r.status, 403u) << rest;
    EXPECT_EQ(core::Json::parse(r.body).value("error", ""), host_only_error) << rest;
  }
  EXPECT_TRUE(sidecar_.requests().empty());

  // The credential stays as it was and only the address changes, which shows that the address
  // alone decided the refusals.
  server_.set_caller("127.0.0.1");
  EXPECT_EQ(server_.post("/api/addons/brindle-create/api/create/config", "{}").status, 200u);
  EXPECT_EQ(sidecar_.requests().size(), 1u);
}

// Relayed add-on calls wait on the io context, not on the blocking pool: with more slow answers
// outstanding than the pool has threads, the routes that need it still answer.
TEST(AddonProxySlowSidecar, ManyWaitingCallsLeaveTheImageListAnswering) {
  constexpr std::size_t kCalls = 100;
  // With no more calls than pool threads the test would prove nothing, so enlarging the pool to
  // 100 or beyond stops the build here.
  static_assert(kCalls > core::kBlockingPoolThreads);
  tessara::testing::HeldHttpServer sidecar;
  ExtraRoutes extra{"/api/addons",
                    [](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                      register_addon_routes(g, std::move(s));
                    },
                    true};
  // The image list shares the listener with the proxy because it is the route that needs the
  // blocking pool.
  extra.more.emplace_back("/api/images", [](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
    images::register_image_list_routes(g, std::move(s));
  });
  DirectoryServer server(std::move(extra));
  server.state().addon_manager = std::make_shared<ta::AddonManager>(server.temp() / "addons");
  server.state().http_client = services::HttpClient::build({services::kHttpConnectTimeout, std::nullopt});
  const std::uint16_t port = sidecar.port();
  server.state().addon_manager->sidecar_config().port = [port](const ta::AddonDescriptor&) {
    return std::optional<std::uint16_t>(port);
  };
  server.state().addon_manager->update_entry(
      "cast", [](ta::AddonRunEntry& e) { e.state = ta::AddonRunState::of(ta::AddonRunState::Kind::Running); });

  std::vector<std::unique_ptr<tessara::testing::StreamReader>> calls;
  for (std::size_t i = 0; i < kCalls; ++i)
    calls.push_back(std::make_unique<tessara::testing::StreamReader>(server.port(), "/api/addons/cast/api/slow"));
  // The wait is bounded so that a stuck relay fails the test instead of hanging it. The result is
  // kept because the list request only means something once all 100 calls are held.
  const bool all_waiting = sidecar.wait_for_requests(kCalls, std::chrono::minutes(2));
  EXPECT_TRUE(all_waiting) << "every call reaches the sidecar while none has its answer";
  if (all_waiting) {
    Reply listed = server.get("/api/images");
    EXPECT_EQ(listed.status, 200u) << listed.body;
    EXPECT_EQ(sidecar.answered(), 0u) << "the list answered while the add-on calls still waited";
  }

  // This stands outside the check above so that the held calls can finish even when not all of
  // them arrived.
  sidecar.release();
  for (auto& call : calls) {
    ASSERT_TRUE(call->read_until(R"({"ok":true})")) << call->data.substr(0, 300);
    EXPECT_TRUE(call->data.starts_with("HTTP/1.1 200")) << call->data.substr(0, 300);
  }
}

TEST(CreationControllerPath, JudgesThePathTheSidecarWillSee) {
  struct Case {
    const char* rest;
    bool controller;
  };
  // Dot segments are resolved before matching, so "x/../create/cancel-setup" is judged as
  // "create/cancel-setup". The match is by whole segments from the start: "create/configs" and
  // "studio/create/config" fail. Only "create/backend" also covers what lies below it;
  // "create/config/extra" does not count.
  for (const auto& c : std::vector<Case>{{"create/config", true},
                                         {"create/backend", true},
                                         {"create/backend/a/b", true},
                                         {"./create/./setup", true},
                                         {"x/../create/cancel-setup", true},
                                         {"create/config/extra", false},
                                         {"create/status", false},
                                         {"create/configs", false},
                                         {"studio/create/config", false}})
    EXPECT_EQ(is_creation_controller_path(c.rest), c.controller) << c.rest;
}

}  // namespace
}  // namespace tessara::routes::addons
