// Frame-interpolated play, stop and the stream relay on the real listener behind the access-control
// layer, against a fake svp sidecar on loopback that records what reaches it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "addons/addon_manager.h"
#include "routes/directories/directory_server.h"
#include "routes/settings/routes.h"
#include "server/jwt.h"
#include "services/net/http_client.h"
#include "services/streaming/transcode_service.h"
#include "support/fake_http_server.h"
#include "support/test_env.h"

namespace tessara::routes::settings {
namespace {

namespace fs = std::filesystem;
using core::Json;
using directories::testing::DirectoryServer;
using directories::testing::eventually;
using directories::testing::ExtraRoutes;
using directories::testing::Reply;
using tessara::testing::FakeHttpServer;
using tessara::testing::FakeRequest;
using tessara::testing::FakeResponse;
using tessara::testing::write_file;

// A sidecar whose answers the test scripts per path; a play can be held until released.
struct FakeSidecar {
  // Guards hold_play for the wait and the release; answer() also holds it while it picks a reply.
  std::mutex mu;
  std::condition_variable cv;
  // While true, a play is already listed in http.requests() but gets no reply, which lets a test
  // act in the middle of the sidecar call.
  bool hold_play = false;
  FakeResponse stop_answer{200, R"({"success":true,"message":"All SVP streams stopped"})"};
  // A 404 by default, so a stream test that expects content has to set its own answer first.
  FakeResponse file_answer{404, R"({"detail":"Stream not found"})"};
  // Declared last so that it is built after the members its handler uses and destroyed before
  // them.
  FakeHttpServer http{[this](const FakeRequest& r) { return answer(r); }};

  // Chooses the reply by exact target; whatever is neither play nor stop counts as a stream file.
  // The stream_url it gives is the sidecar's own path, which the play test expects to see
  // rewritten by the route.
  FakeResponse answer(const FakeRequest& r) {
    std::unique_lock lock(mu);
    if (r.target == "/svp/play") {
      // The wait gives up the mutex while it blocks, so release() and requests for other targets
      // can proceed during a held play.
      cv.wait(lock, [&] { return !hold_play; });
      const Json body = Json::parse(r.body);
      // Checks presence and not type: a file_path of 5 is accepted, and just a missing one gets
      // the 422.
      if (!body.contains("file_path"))
        return FakeResponse{422, R"({"detail":"Invalid SVP play request"})", "Unprocessable Entity"};
      return FakeResponse{200, R"({"success":true,"stream_id":"abc","stream_url":"/svp/stream/abc/stream.m3u8",)"
                               R"("message":"SVP stream started"})"};
    }
    if (r.target == "/svp/stop") return stop_answer;
    return file_answer;
  }
  // Wakes all waiters because more than one play may be held at once. The flag stays false
  // afterwards, so later plays are answered without waiting.
  void release() {
    std::lock_guard lock(mu);
    hold_play = false;
    cv.notify_all();
  }
  // Returns copies, so a list already taken does not grow; tests call it again to see new
  // requests.
  std::vector<FakeRequest> calls(const std::string& target) {
    std::vector<FakeRequest> out;
    for (auto& r : http.requests())
      if (r.target == target) out.push_back(r);
    return out;
  }
};

// The real routes wired to the fake sidecar, with one registered folder and one unregistered.
// Member order matters: transitions must exist before server, whose route setup captures it, and
// both folders are made through server. The test and the routes share one transition state, so
// epoch() shows what the routes claimed.
struct SvpServer {
  std::shared_ptr<SvpTransitionState> transitions = std::make_shared<SvpTransitionState>();
  DirectoryServer server{ExtraRoutes{"/api/settings",
                                     [t = transitions](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                                       SettingsRouteOptions options;
                                       options.svp_transitions = t;
                                       register_settings_routes(g, std::move(s), options);
                                     },
                                     true}};
  FakeSidecar sidecar;
  fs::path watched = server.make_folder("videos");
  fs::path outside = server.make_folder("elsewhere");

  SvpServer() {
    auto& st = server.state();
    st.addon_manager = std::make_shared<addons::AddonManager>(server.temp() / "addons-root");
    st.http_client = services::HttpClient::build({services::kHttpConnectTimeout, std::nullopt});
    services::TranscodeServiceOptions transcode;
    transcode.caps = services::HwCaps{};
    st.transcode = std::make_shared<services::TranscodeService>(transcode);
    const auto port = sidecar.http.port();
    // Gives the fake's port for any add-on descriptor, so calls meant for the svp add-on land on
    // the loopback server.
    st.addon_manager->sidecar_config().port = [port](const addons::AddonDescriptor&) -> std::optional<std::uint16_t> {
      return port;
    };
    set_running(true);
    // The same file name exists in both folders, so a refusal of the outside clip is about its
    // location and not about a missing file.
    write_file(watched / "clip.mp4", "x");
    write_file(outside / "clip.mp4", "x");
    // Just this folder gets a row; the other one stays unwatched.
    server.exec(server.primary(), "INSERT INTO watch_directories (path, enabled) VALUES ('" + watched.string() + "', 1)");
  }
  // Changes the recorded state and nothing else. The fake sidecar keeps listening, so a "not
  // running" answer must come from the route's own check and not from a failed connection.
  void set_running(bool running) {
    server.state().addon_manager->update_entry("svp", [running](addons::AddonRunEntry& e) {
      e.state = addons::AddonRunState::of(running ? addons::AddonRunState::Kind::Running
                                                  : addons::AddonRunState::Kind::Installed);
    });
  }
  // Fills in the watched clip when an object names no file, so tests can vary the other members
  // alone. A test that needs file_path to be absent must post directly, and a body that is no
  // object passes through unchanged.
  Reply play(Json body) {
    if (body.is_object() && !body.contains("file_path")) body["file_path"] = (watched / "clip.mp4").string();
    return server.post("/api/settings/svp/play", body.dump());
  }
  // Without an argument the request has an empty body and no content type, which is a different
  // case from sending an empty object.
  Reply stop(const std::optional<Json>& body = std::nullopt) {
    if (!body) return server.post("/api/settings/svp/stop", "", std::nullopt);
    return server.post("/api/settings/svp/stop", body->dump());
  }
  // The access level is fixed at local_network and just the write flag varies. The row is inserted
  // first because the claims need the id the database gave it.
  std::string token(const std::string& name, bool can_write) {
    server.exec(server.primary(), "INSERT INTO users (username, password_hash, access_level, can_write) VALUES ('" +
                                      name + "', 'x', 'local_network', " + (can_write ? "1" : "0") + ")");
    const auto id = server.query_int(server.primary(), "SELECT id FROM users WHERE username = '" + name + "'");
    server::Claims claims{id, name, "local_network", can_write, std::nullopt, std::nullopt, std::nullopt};
    return server::encode_access_token(server::JwtHeader{}, claims,
                                       server::HmacKey::from_secret(server.state().signing_secret));
  }
};

// The answer to a stop that has nothing of its own to end. Tests use it to tell a stop answered by
// the route from one passed to the sidecar.
const char* kCleanup = "A newer SVP transition already completed this cleanup";

// Request members win over the stored svp section, which wins over the defaults. So preset is
// "fast" and not the stored "balanced", an explicit null target_fps replaces the stored 60,
// use_nvof comes from the file, and shader 23 is a default. The client's session and transition
// ids are left out, and the server's own epoch, 1 for the first play, goes out as transition_id.
TEST(SvpPlayRoute, ForwardsTheCanonicalFileWithTheEpochAndStoredSettings) {
  SvpServer s;
  write_file(s.server.primary().root / "settings.json",
             Json{{"svp", {{"preset", "balanced"}, {"target_fps", 60}, {"use_nvof", true}, {"custom_smooth", "x"}}}}
                 .dump());
  // The two links point in opposite directions: link.mp4 sits outside and leads to the watched
  // clip, escape.mp4 sits inside and leads out. A check on the path as written would get both
  // wrong.
  fs::create_symlink(s.watched / "clip.mp4", s.outside / "link.mp4");
  fs::create_symlink(s.outside / "clip.mp4", s.watched / "escape.mp4");

  // The folder must exist for "sub/.." to resolve on disk; the sidecar should receive the path
  // without that detour.
  fs::create_directories(s.watched / "sub");
  Reply r = s.play(Json{{"file_path", (s.watched / "sub" / ".." / "clip.mp4").string()},
                  {"client_session_id", "A"},
                  {"client_transition_id", 5},
                  {"preset", "fast"},
                  {"target_fps", nullptr},
                  {"start_position", 3.5}});
  ASSERT_EQ(r.status, 200u) << r.body;
  // The sidecar answered with "/svp/stream/abc/stream.m3u8"; the route moves it under its own
  // prefix so that the client's next request comes back through the relay.
  EXPECT_EQ(r.json()["stream_url"], "/api/settings/svp/stream/abc/stream.m3u8");
  // The temporary folder may itself be reached through a link, so the expected path is resolved
  // too.
  const std::string canonical = (fs::canonical(s.watched) / "clip.mp4").string();
  ASSERT_EQ(s.sidecar.calls("/svp/play").size(), 1u);
  // Compares the whole object, so a forwarded client_session_id or any other extra member would
  // fail here.
  EXPECT_EQ(Json::parse(s.sidecar.calls("/svp/play")[0].body),
            (Json{{"file_path", canonical},
                  {"transition_id", 1},
                  {"preset", "fast"},
                  {"target_fps", nullptr},
                  {"start_position", 3.5},
                  {"use_nvof", true},
                  {"custom_smooth", "x"},
                  // the section's defaults for what it does not store; no target_bitrate
                  {"shader", 23},
                  {"artifact_masking", 100},
                  {"frame_interpolation", 2},
                  {"custom_super", nullptr},
                  {"custom_analyse", nullptr}}));

  // A link outside naming a watched file is sent canonical; a link inside naming an outside file is refused.
  write_file(s.server.primary().root / "settings.json", Json{{"svp", {{"target_bitrate", "8M"}}}}.dump());
  ASSERT_EQ(s.play(Json{{"file_path", (s.outside / "link.mp4").string()}}).status, 200u);
  const Json second = Json::parse(s.sidecar.calls("/svp/play")[1].body);
  EXPECT_EQ(second["file_path"], canonical);
  // The first play sent no target_bitrate because none was stored and it has no default; once
  // stored, it is passed on.
  EXPECT_EQ(second["target_bitrate"], "8M");
  struct Case {
    fs::path file;
    unsigned status;
    const char* detail;
  };
  // A file missing inside the watched folder gives 404, while anything that resolves outside gives
  // 403 even though the file exists.
  const Case refused[] = {
      {s.outside / "clip.mp4", 403, "Path is not within a watched directory"},
      {s.watched / "escape.mp4", 403, "Path is not within a watched directory"},
      {s.watched / "missing.mp4", 404, "Video file not found"},
  };
  for (const auto& c : refused) {
    Reply bad = s.play(Json{{"file_path", c.file.string()}});
    EXPECT_EQ(bad.status, c.status) << c.file;
    EXPECT_EQ(bad.detail(), c.detail) << c.file;
  }
  // Still the two accepted plays: the three refusals stopped before the sidecar.
  EXPECT_EQ(s.sidecar.calls("/svp/play").size(), 2u);
  EXPECT_EQ(s.transitions->epoch(), 2u);  // refusals claim nothing

  // Without a text file_path the sidecar decides.
  Reply unnamed = s.server.post("/api/settings/svp/play", R"({"file_path":5})");
  EXPECT_EQ(unnamed.status, 200u);
  // Posted directly because play() would add a file_path. The sidecar's 422 and its detail come
  // back to the client unchanged.
  Reply absent = s.server.post("/api/settings/svp/play", "{}");
  EXPECT_EQ(absent.status, 422u);
  EXPECT_EQ(absent.detail(), "Invalid SVP play request");
}

// Sends each bad body to play and to stop, which apply the same key checks. An explicit null is
// refused and not read as absent, and 2.0 is refused although its value is whole. The
// 129-character session id is one over the limit.
TEST(SvpPlayRoute, RefusesMalformedClientKeys) {
  SvpServer s;
  struct Case {
    Json body;
    const char* detail;
  };
  const char* kTransition = "client_transition_id must be a positive integer";
  const char* kSession = "client_session_id must be a nonempty string of at most 128 bytes";
  const Case cases[] = {
      {Json{{"client_transition_id", 0}}, kTransition},
      {Json{{"client_transition_id", -1}}, kTransition},
      {Json{{"client_transition_id", 2.5}}, kTransition},
      {Json{{"client_transition_id", 2.0}}, kTransition},
      {Json{{"client_transition_id", "7"}}, kTransition},
      {Json{{"client_transition_id", nullptr}}, kTransition},
      {Json{{"client_session_id", ""}}, kSession},
      {Json{{"client_session_id", std::string(129, 'a')}}, kSession},
      {Json{{"client_session_id", nullptr}}, kSession},
      {Json{{"client_session_id", 5}}, kSession},
      {Json::array({1}), "SVP play request must be an object"},
  };
  for (const auto& c : cases) {
    // play() adds a valid file to the objects, leaving the client key as the one thing wrong with
    // them.
    Reply r = s.play(c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(r.detail(), c.detail) << c.body;
    Reply stop = s.stop(c.body);
    // The array row is where the two routes part: play needs an object and refuses, while stop
    // treats it as a request without a session.
    if (c.body.is_object()) {
      EXPECT_EQ(stop.status, 400u) << c.body;
      EXPECT_EQ(stop.detail(), c.detail) << c.body;
    } else {
      EXPECT_EQ(stop.json()["message"], kCleanup);  // a body that is no object names no session
    }
  }
  // The accepted edges: a session id of exactly 128 bytes and the lowest transition id, 1.
  EXPECT_EQ(s.play(Json{{"client_session_id", std::string(128, 'a')}, {"client_transition_id", 1}}).status, 200u);
  // Both routes turn away a body that is not declared as JSON, and a declared but broken one gives
  // 400.
  EXPECT_EQ(s.server.post("/api/settings/svp/play", "{}", "text/plain").status, 415u);
  EXPECT_EQ(s.server.post("/api/settings/svp/stop", "{}", "text/plain").status, 415u);
  EXPECT_EQ(s.server.post("/api/settings/svp/stop", "{", "application/json").status, 400u);
}

// One server runs through the whole sequence, so each step depends on the session and epoch left
// by those before it. Client ids order requests within a session, and the latest play decides
// which session a stop may end.
TEST(SvpPlayRoute, TransitionsOrderPlaysAndStops) {
  SvpServer s;
  // A stop before any play: nothing to clean up.
  EXPECT_EQ(s.stop().json(), (Json{{"success", true}, {"message", kCleanup}}));

  EXPECT_EQ(s.play(Json{{"client_session_id", "A"}, {"client_transition_id", 5}}).status, 200u);
  // Session A has already used 5, so 4 arrives too late. Sending 5 again below is accepted, which
  // means just lower ids are refused.
  Reply older = s.play(Json{{"client_session_id", "A"}, {"client_transition_id", 4}});
  EXPECT_EQ(older.status, 503u);
  EXPECT_EQ(older.detail(), "SVP start was superseded");
  EXPECT_EQ(s.play(Json{{"client_session_id", "A"}, {"client_transition_id", 5}}).status, 200u);
  EXPECT_EQ(s.stop(Json{{"client_session_id", "A"}, {"client_transition_id", 3}}).json()["message"], kCleanup);

  // B plays last: A's stop is answered without reaching the sidecar, B's stop reaches it.
  EXPECT_EQ(s.play(Json{{"client_session_id", "B"}}).status, 200u);
  // The id 6 is newer than A's 5 but does not help, because B now holds the playback.
  EXPECT_EQ(s.stop(Json{{"client_session_id", "A"}, {"client_transition_id", 6}}).json()["message"], kCleanup);
  // Covers the earlier stops as well: none of those answered with kCleanup was forwarded.
  EXPECT_TRUE(s.sidecar.calls("/svp/stop").empty());
  Reply stopped = s.stop(Json{{"client_session_id", "B"}});
  EXPECT_EQ(stopped.json(), (Json{{"success", true}, {"message", "All SVP streams stopped"}}));
  ASSERT_EQ(s.sidecar.calls("/svp/stop").size(), 1u);
  // The epoch is read after the stop has finished, so the forwarded id must be the latest one
  // claimed.
  EXPECT_EQ(Json::parse(s.sidecar.calls("/svp/stop")[0].body), (Json{{"transition_id", s.transitions->epoch()}}));

  // No session on either side, no body at all.
  EXPECT_EQ(s.play(Json::object()).status, 200u);
  EXPECT_EQ(s.stop().json()["message"], "All SVP streams stopped");
  EXPECT_EQ(s.sidecar.calls("/svp/stop").size(), 2u);

  // The sidecar saw a newer transition: still a success.
  s.sidecar.stop_answer = FakeResponse{409, R"({"detail":"SVP stop was superseded"})", "Conflict"};
  // A 409 from the sidecar means something newer has taken over, so the client gets a success
  // carrying the sidecar's detail as its message. The 500 in the next step stays an error.
  EXPECT_EQ(s.stop().json(), (Json{{"success", true}, {"message", "SVP stop was superseded"}}));
  s.sidecar.stop_answer = FakeResponse{500, R"({"detail":"boom"})", "Internal Server Error"};
  EXPECT_EQ(s.stop().status, 500u);

  // A stopped add-on is never started by a stop.
  s.set_running(false);
  EXPECT_EQ(s.stop().json()["message"], "SVP addon is not running; nothing to stop");
  // Four stops were forwarded: B's, the one without a session, the one answered 409 and the one
  // answered 500. The stop after the add-on was switched off adds none.
  EXPECT_EQ(s.sidecar.calls("/svp/stop").size(), 4u);
}

// Two plays overlap, and the older must lose although the sidecar accepts it. This needs a check
// of the epoch after the sidecar call returns, not just before it.
TEST(SvpPlayRoute, AClaimDuringTheSidecarCallSupersedesThePlay) {
  SvpServer s;
  // Set before any request starts, so the first play is certain to be held.
  s.sidecar.hold_play = true;
  auto first = std::async(std::launch::async, [&] { return s.play(Json{{"client_session_id", "A"}}); });
  // Waiting for the first play to reach the sidecar makes sure that its claim comes before the
  // second one's.
  ASSERT_TRUE(eventually([&] { return s.sidecar.calls("/svp/play").size() == 1; }));
  auto second = std::async(std::launch::async, [&] { return s.play(Json{{"client_session_id", "B"}}); });
  // Epoch 2 shows that B has claimed its turn while A's call is still open; releasing earlier
  // could let A finish successfully.
  ASSERT_TRUE(eventually([&] { return s.transitions->epoch() == 2; }));
  s.sidecar.release();
  const Reply a = first.get();
  EXPECT_EQ(a.status, 503u);
  EXPECT_EQ(a.detail(), "SVP start was superseded");
  EXPECT_EQ(second.get().status, 200u);
}

// Status, body and content type come from the sidecar, while the 404 also carries the no-cache and
// cross-origin headers that a player would see on a relayed file.
TEST(SvpStreamRoute, RelaysTheSidecarsFile) {
  SvpServer s;
  Reply missing = s.server.get("/api/settings/svp/stream/abc/stream.m3u8");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"detail":"Stream not found"})");
  EXPECT_EQ(missing.header("content-type"), "application/json");
  EXPECT_EQ(missing.header("cache-control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(missing.header("access-control-allow-origin"), "*");

  // The explicit length 8 keeps the zero byte and what follows it; without it the string would end
  // after "seg". The relay must not treat the body as text.
  s.sidecar.file_answer = FakeResponse{200, std::string("seg\0ment", 8), "OK", "video/mp2t"};
  Reply seg = s.server.get("/api/settings/svp/stream/abc/segment_000.ts");
  EXPECT_EQ(seg.status, 200u);
  EXPECT_EQ(seg.body, std::string("seg\0ment", 8));
  EXPECT_EQ(seg.header("content-type"), "video/mp2t");
  // The type holds bytes outside ASCII, so the route replaces it with the generic binary type and
  // does not copy it into its own header.
  s.sidecar.file_answer = FakeResponse{200, "x", "OK", "text/plain; charset=\xC3\xA9"};
  EXPECT_EQ(s.server.get("/api/settings/svp/stream/abc/x").header("content-type"), "application/octet-stream");

  // Names stay single segments under the stream's folder.
  for (const char* name : {"..%2Fapp.py", "..", "a%20b"}) s.server.get(std::string("/api/settings/svp/stream/abc/") + name);
  // This may or may not reach the sidecar, so the count below is a minimum and the final loop
  // checks just the prefix of whatever arrived.
  s.server.get("/api/settings/svp/stream/../app.py");
  std::vector<std::string> targets;
  for (auto& r : s.sidecar.http.requests()) targets.push_back(r.target);
  ASSERT_GE(targets.size(), 6u);
  // The first three targets belong to the requests above, so the odd names start at index 3. The
  // encoded slash stays encoded, and a bare ".." goes out as "%2E%2E", so neither can climb out of
  // the stream's folder.
  EXPECT_EQ(targets[3], "/svp/stream/abc/..%2Fapp.py");
  EXPECT_EQ(targets[4], "/svp/stream/abc/%2E%2E");
  EXPECT_EQ(targets[5], "/svp/stream/abc/a%20b");
  // Searching backwards from position 0 can match just at the start, so this is a prefix test.
  for (const auto& t : targets) EXPECT_EQ(t.rfind("/svp/stream/", 0), 0u) << t;

  s.set_running(false);
  Reply off = s.server.get("/api/settings/svp/stream/abc/stream.m3u8");
  EXPECT_EQ(off.status, 503u);
  // Unlike a stop, which reports success when the add-on is off, a file request has nothing to
  // return and fails.
  EXPECT_EQ(off.detail(), "Addon 'svp' is not running");
}

// The transcode generation rises by exactly one while the sidecar sees no request, so this stop is
// separate from the svp one.
TEST(SvpPlayRoute, OpticalFlowStopEndsTranscodesOnly) {
  SvpServer s;
  const auto before = s.server.state().transcode->generation();
  Reply r = s.server.post("/api/settings/optical-flow/stop", "");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.json(), (Json{{"success", true}, {"message", "All interpolated streams stopped"}}));
  EXPECT_EQ(s.server.state().transcode->generation(), before + 1);
  EXPECT_TRUE(s.sidecar.http.requests().empty());
}

// Runs as a LAN caller. Without a credential the three posts give 401, and a known account without
// the write flag gives 403, so the two refusals stay distinct.
TEST(SvpPlayRoute, OtherMachinesNeedAWriteCredential) {
  SvpServer s;
  s.server.set_caller("192.168.1.20");
  const std::string read_only = s.token("lan_r", false), writer = s.token("lan_w", true);
  for (const char* path : {"/api/settings/svp/play", "/api/settings/svp/stop", "/api/settings/optical-flow/stop"}) {
    s.server.set_header("Authorization", "");
    EXPECT_EQ(s.server.post(path, "{}").status, 401u) << path;
    s.server.set_header("Authorization", "Bearer " + read_only);
    EXPECT_EQ(s.server.post(path, "{}").status, 403u) << path;
  }
  s.server.set_header("Authorization", "Bearer " + writer);
  EXPECT_EQ(s.play(Json::object()).status, 200u);
  // Hides the folder from LAN devices, so a writer who could play the clip a moment ago is now
  // refused. The call count of 1 below shows that the refusal came before the sidecar.
  s.server.exec(s.server.primary(), "UPDATE watch_directories SET lan_visible = 0");
  EXPECT_EQ(s.play(Json::object()).status, 403u);
  EXPECT_EQ(s.sidecar.calls("/svp/play").size(), 1u);

  // With no credential the stream file is still relayed: the 404 is the fake's default file answer
  // and not a 401 from the access layer.
  s.server.set_header("Authorization", "");
  EXPECT_EQ(s.server.get("/api/settings/svp/stream/abc/stream.m3u8").status, 404u);  // the sidecar's own answer
}

}  // namespace
}  // namespace tessara::routes::settings
