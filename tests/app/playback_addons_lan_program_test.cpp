// The interpolation and subtitle add-ons of the real program as another machine on the LAN sees
// them: the program with local-network access in one network namespace, the peer in a second one
// behind a veth pair. Starting and stopping work needs a write credential and a directory the peer
// may see; the streams the host started are read without one.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "addons/addon_paths.h"
#include "core/json.h"
#include "platform/process.h"
#include "support/netns.h"
#include "support/program_fixture.h"
#include "support/sidecar_fixture.h"
#include "support/stream_reader.h"
#include "support/test_env.h"

namespace tessara::app::playback_addons_lan {
namespace {

namespace fs = std::filesystem;
namespace ta = tessara::addons;
using namespace std::chrono_literals;
using core::Json;
using tessara::testing::NamespacePair;
using tessara::testing::ProgramReply;
using tessara::testing::StreamReader;

constexpr std::uint16_t kPlaybackAddonsLanProgramPort = 8790;  // the namespace is the program's own
const fs::path kPlaybackAddonsLanProgramSidecars = fs::path(TESSARA_SIDECARS_DIR);
// Both refusals are compared as whole bodies, which also tells them from other 401 and 403
// answers, such as the one for a hidden directory.
const std::string kAuthRequired =
    R"({"detail":"Non-localhost requests require a valid JWT token. Pair via QR code to obtain one.","error":"Authentication required"})";
const std::string kWriteRequired = R"({"detail":"This credential is read-only.","error":"Write access required"})";

Json playback_addons_lan_program_json_of(const ProgramReply& r) { return Json::parse(r.body, nullptr, false); }

// Loopback belongs to one namespace, so this reaches the program only while the calling thread is
// in the host's. A null body is sent as nothing at all, Json::object() as {}.
ProgramReply playback_addons_lan_program_local(const std::string& method, const std::string& target, const Json& body = nullptr) {
  return tessara::testing::http_at("127.0.0.1", kPlaybackAddonsLanProgramPort, method, target, body.is_null() ? "" : body.dump());
}

ProgramReply playback_addons_lan_program_peer(const std::string& method, const std::string& target, const Json& body = nullptr,
                  const std::vector<std::string>& headers = {}) {
  return tessara::testing::http_at(NamespacePair::kHostAddress, kPlaybackAddonsLanProgramPort, method, target,
                                   body.is_null() ? "" : body.dump(), headers);
}

// Creates the user, then logs in, both over loopback, so it must run before the thread leaves the
// host's namespace. The result is a full header line for the peer calls. Failures are recorded
// with EXPECT, since ASSERT cannot be used in a function that returns a value.
std::string bearer_for(const std::string& user, const std::string& password, bool can_write) {
  EXPECT_EQ(playback_addons_lan_program_local("POST", "/api/users", {{"username", user}, {"password", password}, {"can_write", can_write}}).status,
            200);
  const ProgramReply r = playback_addons_lan_program_local("POST", "/api/users/login", {{"username", user}, {"password", password}});
  EXPECT_EQ(r.status, 200) << r.body;
  return "Authorization: Bearer " + playback_addons_lan_program_json_of(r).value("token", "");
}

// Draws four seconds of test picture at 24 frames a second, 96 frames in all, with a sine tone so
// that the clip has an audio track too. -y keeps ffmpeg from stopping to ask about an existing
// file.
bool playback_addons_lan_program_make_clip(const fs::path& clip) {
  platform::ProcessOptions o;
  o.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=24:duration=4",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=4", "-c:v", "libx264",
            "-preset", "ultrafast", "-c:a", "pcm_s16le", clip.string()};
  o.timeout = 2min;
  return platform::run_process(o).success();
}

TEST(PlaybackAddonsLanProgram, PeersNeedAWriteCredentialToStartWorkAndReadItsStreamsFreely) {
  if (::geteuid() != 0) TESSARA_NAMESPACE_UNAVAILABLE() << "needs root to make network namespaces";
  ASSERT_TRUE(fs::exists(tessara::testing::program_path())) << "program not built: " << tessara::testing::program_path();
  NamespacePair pair;
  if (!pair.error().empty()) TESSARA_NAMESPACE_UNAVAILABLE() << "network namespaces unavailable: " << pair.error();

  tessara::testing::TempDir tmp;
  const fs::path data = tmp / "data", videos = tmp / "videos", hidden = tmp / "hidden", plugins = tmp / "plugins",
                 gate = tmp / "gate";
  for (const fs::path& d : {data, videos, hidden, plugins, gate, tmp / "tmp"}) fs::create_directories(d);
  std::ofstream(data / "settings.json") << R"({"network":{"local_network_enabled":true}})";
  tessara::testing::make_standin_venv(ta::addon_venv_dir(data, "svp"), kPlaybackAddonsLanProgramSidecars / "svp/tests/standins");
  tessara::testing::make_standin_venv(ta::addon_venv_dir(data, "whisper-subtitles"),
                                      kPlaybackAddonsLanProgramSidecars / "whisper-subtitles/tests/standins");
  tessara::testing::write_file(plugins / "libsvpflow1.so", "");
  tessara::testing::write_file(plugins / "libsvpflow2.so", "");
  ASSERT_TRUE(playback_addons_lan_program_make_clip(videos / "clip.mkv"));
  // A copy of the same clip, so a refusal for the hidden path comes from its directory and not
  // from the file's content.
  fs::copy_file(videos / "clip.mkv", hidden / "clip.mkv");
  const std::string seen = (videos / "clip.mkv").string(), unseen = (hidden / "clip.mkv").string();

  std::optional<NamespacePair::Entered> at_host(std::in_place, pair.host());
  ASSERT_TRUE(at_host->ok());
  tessara::testing::Program program(
      data, kPlaybackAddonsLanProgramPort,
      {{"TMPDIR", (tmp / "tmp").string()},
       {"TESSARA_VSPIPE", (kPlaybackAddonsLanProgramSidecars / "svp/tests/standins/vspipe").string()},
       {"TESSARA_SVP_PLUGIN_PATH", plugins.string()},
       {"FAKE_WHISPER_GATE", gate.string()}});
  ASSERT_TRUE(program.ready(120s)) << program.output();
  ASSERT_EQ(playback_addons_lan_program_local("POST", "/api/directories", {{"path", videos.string()}, {"name", "Videos"}}).status, 200);
  // Hidden is registered like Videos and only then taken off the LAN, so the later refusal is
  // about visibility, not about an unknown folder.
  const ProgramReply added = playback_addons_lan_program_local("POST", "/api/directories", {{"path", hidden.string()}, {"name", "Hidden"}});
  ASSERT_EQ(added.status, 200) << added.body;
  ASSERT_EQ(playback_addons_lan_program_local("PATCH", "/api/directories/" + std::to_string(playback_addons_lan_program_json_of(added)["id"].get<std::int64_t>()),
                  {{"lan_visible", false}})
                .status,
            200);
  const std::string writer = bearer_for("owner", "Playback1Owner", true);
  const std::string reader = bearer_for("viewer", "Playback1Viewer", false);

  // Work the peer will read: an interpolated stream and a subtitle stream, both started by the host.
  ASSERT_EQ(playback_addons_lan_program_local("POST", "/api/settings/whisper", {{"chunk_duration", 2}, {"cache_subtitles", false}}).status, 200);
  ASSERT_EQ(playback_addons_lan_program_local("POST", "/api/addons/whisper-subtitles/start", Json::object()).status, 200);
  // A successful start request is not taken as proof that the add-on runs; generate is sent only
  // once the status says so.
  ASSERT_TRUE(tessara::testing::eventually(
      [] { return playback_addons_lan_program_json_of(playback_addons_lan_program_local("GET", "/api/settings/whisper"))["status"]["running"] == true; }, 120s))
      << program.output();
  const ProgramReply played = playback_addons_lan_program_local("POST", "/api/settings/svp/play", {{"file_path", seen}, {"client_session_id", "host"}});
  ASSERT_EQ(played.status, 200) << played.body << program.output();
  // Its job waits for the model until the peer listens: the add-on replays nothing to late subscribers.
  tessara::testing::write_file(gate / "model", "");
  // The gate file has to exist before this request, or the job could finish while the thread is
  // still changing namespaces, and the peer would wait for a completed event already gone.
  const ProgramReply generated = playback_addons_lan_program_local("POST", "/api/settings/whisper/generate", {{"file_path", seen}});
  ASSERT_EQ(generated.status, 200) << generated.body;
  at_host.reset();

  NamespacePair::Entered at_peer(pair.peer());
  ASSERT_TRUE(at_peer.ok());
  struct Write {
    std::string method, target;
    Json body;
  };
  // Session s1 was never opened, which does not matter for these rows: the credential is judged
  // before the session is looked up. The stop rows could end the host's streams if they got
  // through, and the reads further down would fail.
  const std::vector<Write> writes = {
      {"POST", "/api/settings/svp/play", {{"file_path", seen}}},
      {"POST", "/api/settings/svp/stop", Json::object()},
      {"POST", "/api/settings/optical-flow/stop", Json::object()},
      {"POST", "/api/settings/whisper/generate", {{"file_path", seen}}},
      {"POST", "/api/settings/whisper/stop", Json::object()},
      {"POST", "/api/settings/svp/sessions", {{"file_path", seen}}},
      {"DELETE", "/api/settings/svp/sessions/s1/segments", {{"generation", 1}, {"sequence", 0}}},
      {"POST", "/api/settings/svp/sessions/s1/seek", {{"expected_generation", 1}, {"generation", 2}, {"position", 1}}},
      {"DELETE", "/api/settings/svp/sessions/s1?expected_generation=1", nullptr},
  };
  // Each row is sent twice: with no credential, which gives 401, then with the reader's, which
  // gives 403 because the user is known but may not write.
  for (const auto& w : writes) {
    const ProgramReply bare = playback_addons_lan_program_peer(w.method, w.target, w.body);
    EXPECT_EQ(bare.status, 401) << w.method << " " << w.target;
    EXPECT_EQ(bare.body, kAuthRequired) << w.method << " " << w.target;
    const ProgramReply read_only = playback_addons_lan_program_peer(w.method, w.target, w.body, {reader});
    EXPECT_EQ(read_only.status, 403) << w.method << " " << w.target;
    EXPECT_EQ(read_only.body, kWriteRequired) << w.method << " " << w.target;
  }
  // A write credential does not reach a file in a directory hidden from the LAN.
  for (const char* target : {"/api/settings/svp/play", "/api/settings/whisper/generate"}) {
    // The writer's header gets past the write check, so this 403 comes from the path check; the
    // detail text shows it, as the status alone would not.
    const ProgramReply r = playback_addons_lan_program_peer("POST", target, {{"file_path", unseen}}, {writer});
    EXPECT_EQ(r.status, 403) << target << r.body;
    EXPECT_EQ(playback_addons_lan_program_json_of(r)["detail"], "Path is not within a watched directory") << target << r.body;
  }

  // Reading needs no credential.
  const ProgramReply playlist = playback_addons_lan_program_peer("GET", playback_addons_lan_program_json_of(played)["stream_url"].get<std::string>());
  EXPECT_EQ(playlist.status, 200) << playlist.body;
  // rfind with position 0 can match only at the start, so a result of 0 means the body begins with
  // the text.
  EXPECT_EQ(playlist.body.rfind("#EXTM3U", 0), 0u) << playlist.body;
  {
    StreamReader events(kPlaybackAddonsLanProgramPort, playback_addons_lan_program_json_of(generated)["events_url"].get<std::string>(), NamespacePair::kHostAddress);
    // Waits for the end of the response headers, which shows that the peer is being served.
    // Removing the gate any earlier could lose the completed event.
    ASSERT_TRUE(events.read_until("\r\n\r\n")) << events.data;
    EXPECT_EQ(events.data.rfind("HTTP/1.1 200", 0), 0u) << events.data;
    fs::remove(gate / "model");
    EXPECT_TRUE(events.read_until("\"completed\"")) << events.data;
  }
  const ProgramReply vtt = playback_addons_lan_program_peer("GET", playback_addons_lan_program_json_of(generated)["vtt_url"].get<std::string>());
  EXPECT_EQ(vtt.status, 200) << vtt.body;
  EXPECT_EQ(vtt.body.rfind("WEBVTT\n\n", 0), 0u) << vtt.body;
  // No session can be opened here (the headless program has no player to snapshot a graph from), so
  // the read is shown reaching the add-on by its own answer for an unknown session.
  const ProgramReply session_events = playback_addons_lan_program_peer("GET", "/api/settings/svp/sessions/s1/events?after=-1");
  // A 401 or 403 would mean the request was stopped on the way; 404 with this code shows that a
  // read without a credential gets through. Here detail is an object, not the plain string of the
  // refusals above.
  EXPECT_EQ(session_events.status, 404) << session_events.body;
  EXPECT_EQ(playback_addons_lan_program_json_of(session_events)["detail"]["code"], "session_not_found") << session_events.body;
}

}  // namespace
}  // namespace tessara::app::playback_addons_lan
