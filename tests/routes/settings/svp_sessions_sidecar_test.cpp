// Bounded sessions end to end: the carried svp app under Debian's uvicorn, started on demand by the
// session relay, with the graph the desktop bridge captured from a test client playing the
// interpolation manager on the bridge's socket. The same conversation held straight with the app
// and through the relay must give the same answers.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "addons/addon_lifecycle.h"
#include "addons/addon_manager.h"
#include "addons/addon_paths.h"
#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "platform/process.h"
#include "routes/directories/directory_server.h"
#include "routes/settings/routes.h"
#include "services/desktop/svp_manager_bridge.h"
#include "services/desktop/svp_manager_pipe.h"
#include "services/net/http_client.h"
#include "support/manager_client.h"
#include "support/pip_index.h"
#include "support/program_fixture.h"
#include "support/sidecar_fixture.h"
#include "support/test_env.h"

namespace tessara::routes::settings {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::Json;
using directories::testing::DirectoryServer;
using directories::testing::ExtraRoutes;
using tessara::testing::eventually;
using tessara::testing::ManagerClient;
using tessara::testing::plain_http;
using tessara::testing::ScopedEnv;
using tessara::testing::write_file;

const fs::path kStandins = fs::path(TESSARA_SIDECARS_DIR) / "svp/tests/standins";

struct Answer {
  int status = 0;
  Json body;  // null when the body is not JSON
  std::string raw;
};

// One side of the conversation: the app's own session API, or the program's relay of it.
struct Side {
  std::uint16_t port;
  std::string prefix;  // "/svp/sessions" or "/api/settings/svp/sessions"

  Answer call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) const {
    auto r = plain_http(port, method, prefix + path, body ? "application/json" : "", body ? body->dump() : "", 120s);
    return {r.status, Json::parse(r.body, nullptr, false), r.body};
  }
};

class SessionsEndToEnd {
 public:
  SessionsEndToEnd() {
    env.set("TESSARA_SVP_SNAPSHOT_ROOT", snapshots.string());
    env.set("TESSARA_VSPIPE", (kStandins / "vspipe").string());
    env.set("TESSARA_SVP_PLUGIN_PATH", plugins.string());
    env.set("TMPDIR", tmp.string());
    core::log::set_stdout(false);
    if (!fs::exists(tessara::testing::kPython)) {
      skip = "no " + std::string(tessara::testing::kPython);
      return;
    }
    fs::create_directories(snapshots);
    ::chmod(snapshots.c_str(), 0700);
    fs::create_directories(plugins);
    write_file(plugins / "libsvpflow1.so", "");
    write_file(plugins / "libsvpflow2.so", "");
    fs::create_directories(tmp);
    const fs::path clip = watched / "clip.mkv";
    platform::ProcessOptions o;
    o.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=24:duration=3", "-f",
              "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-c:v", "libx264", "-preset",
              "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", clip.string()};
    o.timeout = 2min;
    if (auto made = platform::run_process(o); !made.success()) {
      failure = "ffmpeg could not make the clip: " + made.stderr_text;
      return;
    }
    server.exec(server.primary(),
                "INSERT INTO watch_directories (path, enabled) VALUES ('" + watched.string() + "', 1)");

    auto& st = server.state();
    st.svp_bridge = bridge;
    st.http_client = services::HttpClient::build({services::kHttpConnectTimeout, std::nullopt});
    st.addon_manager = std::make_shared<addons::AddonManager>(server.temp() / "data");
    auto& c = st.addon_manager->sidecar_config();
    const std::uint16_t port = sidecar_port;
    c.port = [port](const addons::AddonDescriptor& d) -> std::optional<std::uint16_t> {
      return d.port ? std::optional<std::uint16_t>(port) : std::nullopt;
    };
    c.health_pause = 100ms;
    c.health_limit = 90s;
    const fs::path venv = addons::addon_venv_dir(server.temp() / "data", "svp");
    tessara::testing::make_standin_venv(venv, kStandins);
    st.addon_manager->update_entry("svp", [](addons::AddonRunEntry& e) {
      e.state = addons::AddonRunState::of(addons::AddonRunState::Kind::Installed);
    });

    SvpWindowHostFor(*bridge, socket);
    asio::co_spawn(runtime.executor(), services::svp_manager_pipe_server(bridge, socket), asio::detached);
    if (!eventually([&] { return ManagerClient(socket).connected(); }))
      failure = "the bridge's manager socket never opened at " + socket.string();
  }
  ~SessionsEndToEnd() {
    if (auto& m = server.state().addon_manager) {
      auto f = asio::co_spawn(runtime.executor(), addons::stop_all_addons_for_exit(*m, 5s), asio::use_future);
      f.wait_for(30s);
    }
    runtime.stop();
  }

  // The Manager inserts its filter: the bridge copies the script into its snapshot folder.
  void manager_inserts(const std::string& script_text) {
    services::SvpPlaybackUpdate u;
    u.enabled = true;
    u.path = (watched / "clip.mkv").string();
    u.fps = 24;
    u.duration = 3;
    u.width = 160;
    u.height = 120;
    u.media_key = "clip";
    bridge->update_playback(u);
    const fs::path script = server.temp() / "manager-graph.vpy";
    write_file(script, script_text);
    ManagerClient manager(socket);
    const Json add = {{"command", {"vf", "add", "@svp:vapoursynth=" + script.string() + ":4:25"}}, {"request_id", 1}};
    ASSERT_EQ(manager.request(add.dump()), R"({"data":null,"error":"success","request_id":1})");
    ASSERT_TRUE(bridge->snapshots().current_snapshot());
  }

  Json open_body() const {
    return {{"protocol_version", 1},
            {"generation", 1},
            {"file_path", (watched / "clip.mkv").string()},
            {"max_buffer_duration", 2}};
  }
  // The trusted graph as the relay adds it: a direct open must carry it itself.
  Json graph() const {
    auto s = bridge->snapshots().current_snapshot();
    return {{"kind", s->kind}, {"revision", s->revision}, {"snapshot_path", s->path}, {"snapshot_sha256", s->sha256}};
  }

  std::string skip;     // what the machine lacks
  std::string failure;  // what failed
  core::Runtime runtime{2};
  DirectoryServer server{ExtraRoutes{"/api/settings",
                                     [](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                                       SettingsRouteOptions options;
                                       options.svp_snapshot = bridge_svp_snapshot(s);
                                       register_settings_routes(g, std::move(s), std::move(options));
                                     },
                                     true}};
  fs::path watched = server.make_folder("videos");
  fs::path snapshots = server.temp() / "snapshots";
  fs::path plugins = server.temp() / "plugins";
  fs::path tmp = server.temp() / "tmp";
  fs::path socket = server.temp() / "mpvpipe";
  std::shared_ptr<services::SvpManagerBridge> bridge = std::make_shared<services::SvpManagerBridge>(snapshots);
  std::uint16_t sidecar_port = tessara::testing::free_loopback_port();
  // The add-on inherits these as the program's sidecars inherit the program's environment.
  ScopedEnv env;

  Side direct() const { return {sidecar_port, "/svp/sessions"}; }
  Side relay() const { return {server.port(), "/api/settings/svp/sessions"}; }

 private:
  static void SvpWindowHostFor(services::SvpManagerBridge& bridge, const fs::path& socket) {
    services::SvpWindowHost host;
    host.emit = [](const std::string&, const std::string&) {};
    host.main_display_name = [] { return std::string("Display"); };
    host.ipc_server_path = socket.string();
    bridge.set_window_host(std::move(host));
  }
};

// What one side says in a whole session: every status and body with the values that differ by
// nature between two sessions (ids, timings, byte counts) taken out, and the media it hands out.
struct Transcript {
  std::vector<std::string> lines;
  std::vector<std::string> event_types;
  std::map<int, std::string> media;  // by generation
};

// Members whose values belong to one session or one run, not to the protocol.
Json normalised(Json j) {
  static const char* const kVolatile[] = {"session_id", "created_at", "updated_at", "buffered_bytes",
                                          "byte_length", "filename", "wall_clock", "latest_event_sequence",
                                          "event_sequence", "next_cursor", "buffered_duration", "timestamp",
                                          "av_drift_ms", "sha256"};
  if (j.is_object()) {
    for (const char* k : kVolatile)
      if (j.contains(k)) j[k] = "*";
    for (auto& [k, v] : j.items()) v = normalised(v);
  } else if (j.is_array()) {
    for (auto& v : j) v = normalised(v);
  }
  return j;
}

class Conversation {
 public:
  explicit Conversation(const Side& side) : side_(side) {}

  Transcript run(const Json& open_body) {
    Answer opened = side_.call("POST", "", open_body);
    note("open", opened);
    if (opened.status != 200) return std::move(t_);
    sid_ = "/" + opened.body["session_id"].get<std::string>();
    note("status", side_.call("GET", sid_));
    note("first event", side_.call("GET", sid_ + "/events?after=-1&limit=1"));
    note("bad limit", side_.call("GET", sid_ + "/events?after=-1&limit=0"));
    // The buffer holds two seconds, so while the first segment stays unacknowledged the producer
    // waits before the third, and the session can be paused and resumed in a known state.
    const Json held = take(1, true);
    if (held.is_null()) return std::move(t_);
    const Json command = {{"protocol_version", 1}, {"generation", 1}};
    note("foreign generation", side_.call("POST", sid_ + "/pause", Json{{"protocol_version", 1}, {"generation", 2}}));
    note("pause", side_.call("POST", sid_ + "/pause", command));
    note("pause again", side_.call("POST", sid_ + "/pause", command));
    note("resume", side_.call("POST", sid_ + "/resume", command));

    // Still waiting for room, it seeks: generation 2 from 0.5 s, taken to the source's end. The
    // held file of generation 1 went with the seek.
    note("bad seek", side_.call("POST", sid_ + "/seek", Json{{"protocol_version", 1}, {"generation", 2}}));
    note("seek", side_.call("POST", sid_ + "/seek",
                            Json{{"protocol_version", 1}, {"expected_generation", 1}, {"generation", 2}, {"position", 0.5}}));
    note("old file", side_.call("GET", sid_ + "/segments/1/" + held["filename"].get<std::string>()));
    note("old ack", side_.call("DELETE", sid_ + "/segments",
                               Json{{"protocol_version", 1}, {"generation", 1}, {"sequence", held["sequence"]}}));
    take(2, false);

    note("stop v2", side_.call("DELETE", sid_ + "?expected_generation=2&protocol_version=2"));
    note("stop", side_.call("DELETE", sid_ + "?expected_generation=2"));
    note("stop again", side_.call("DELETE", sid_ + "?expected_generation=2"));
    note("unknown", side_.call("GET", "/no-such-session"));
    return std::move(t_);
  }

 private:
  void note(const std::string& what, const Answer& a) {
    t_.lines.push_back(what + " " + std::to_string(a.status) + " " +
                       (a.body.is_discarded() ? a.raw : normalised(a.body).dump()));
  }
  std::string fetch(int generation, const Json& descriptor) {
    return plain_http(side_.port, "GET", side_.prefix + sid_ + "/segments/" + std::to_string(generation) + "/" +
                                             descriptor["filename"].get<std::string>())
        .body;
  }
  // Acknowledgements are noted by status only: the state they report depends on how far the
  // producer got meanwhile.
  void acknowledge(int generation, const Json& segment) {
    const Json ack = {{"protocol_version", 1}, {"generation", generation}, {"sequence", segment["sequence"]}};
    t_.lines.push_back("ack " + std::to_string(generation) + "/" + segment["sequence"].dump() + " " +
                       std::to_string(side_.call("DELETE", sid_ + "/segments", ack).status));
    // An acknowledged file is gone: asking again is a conflict.
    note("again", side_.call("GET", sid_ + "/segments/" + std::to_string(generation) + "/" +
                                        segment["filename"].get<std::string>()));
  }

  // Takes this generation's files as they come, acknowledging each, until the source's end; or,
  // with `hold`, until its first media segment, which is returned unacknowledged.
  Json take(int generation, bool hold) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      Answer batch = side_.call("GET", sid_ + "/events?after=" + std::to_string(cursor_) + "&limit=128");
      if (batch.status != 200) {
        note("events", batch);
        return nullptr;
      }
      for (const Json& e : batch.body["events"]) {
        cursor_ = e["event_sequence"].get<std::int64_t>();
        const std::string type = e["type"].get<std::string>();
        // Buffer states come as often as the timing of the acknowledgements makes them, and what
        // an earlier generation still said after the hold depends on timing too.
        if (type == "buffer_state" || e["generation"] != generation) continue;
        t_.event_types.push_back(std::to_string(generation) + " " + type);
        if (type == "init_ready") {
          t_.media[generation] += fetch(generation, e["init_segment"]);
          t_.lines.push_back("init ack " + std::to_string(side_.call("DELETE", sid_ + "/segments/init",
                                                                     Json{{"protocol_version", 1}, {"generation", generation}})
                                                               .status));
        } else if (type == "segment_ready") {
          t_.media[generation] += fetch(generation, e["segment"]);
          if (hold) return e["segment"];
          acknowledge(generation, e["segment"]);
        } else if (type == "ended" || type == "terminal_error") {
          return nullptr;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    t_.lines.push_back("timed out in generation " + std::to_string(generation));
    return nullptr;
  }

  Side side_;
  Transcript t_;
  std::string sid_;
  std::int64_t cursor_ = -1;
};

TEST(SvpSessionsEndToEnd, TheRelayGivesWhatTheAppGivesDirectly) {
  SessionsEndToEnd s;
  TESSARA_REQUIRE_SET_UP(s);
  s.manager_inserts("core.std.Interleave([video_in, video_in]).set_output()\n");

  // Through the relay first: it starts the add-on on demand and adds the bridge's graph.
  Transcript relayed = Conversation(s.relay()).run(s.open_body());
  ASSERT_FALSE(relayed.lines.empty());
  ASSERT_EQ(relayed.lines[0].rfind("open 200", 0), 0u) << relayed.lines[0];
  Json direct_body = s.open_body();
  direct_body["file_path"] = fs::canonical(s.watched / "clip.mkv").string();
  direct_body["graph"] = s.graph();
  Transcript straight = Conversation(s.direct()).run(direct_body);

  EXPECT_EQ(relayed.lines, straight.lines);
  EXPECT_EQ(relayed.event_types, straight.event_types);
  ASSERT_FALSE(relayed.event_types.empty());
  EXPECT_EQ(relayed.event_types.front(), "1 metadata");
  EXPECT_EQ(relayed.event_types.back(), "2 ended");

  // Both hand out a playable fragmented MP4 at the doubled rate in each generation.
  for (const auto* t : {&relayed, &straight}) for (int generation : {1, 2}) {
    const fs::path movie = s.server.temp() / "joined.mp4";
    write_file(movie, t->media.at(generation));
    platform::ProcessOptions o;
    o.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,r_frame_rate", "-of", "json", movie.string()};
    o.timeout = 1min;
    auto probed = platform::run_process(o);
    ASSERT_TRUE(probed.success()) << probed.stderr_text;
    const Json streams = Json::parse(probed.stdout_text)["streams"];
    ASSERT_EQ(streams.size(), 2u) << probed.stdout_text;
    EXPECT_EQ(streams[0]["codec_name"], "h264");
    EXPECT_EQ(streams[0]["r_frame_rate"], "48/1");
    EXPECT_EQ(streams[1]["codec_name"], "aac");
  }
}

}  // namespace
}  // namespace tessara::routes::settings
