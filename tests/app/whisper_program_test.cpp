// The real program starts the carried subtitle app through the add-on routes, in a network namespace
// of the test's own so that its fixed port is free, and relays generation, the event stream and the
// growing WebVTT file. The app's venv sees Debian's packages and the test stand-in for
// faster-whisper; ffmpeg and ffprobe are real.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addons/addon_paths.h"
#include "core/json.h"
#include "platform/process.h"
#include "support/netns.h"
#include "support/program_fixture.h"
#include "support/sidecar_fixture.h"
#include "support/test_env.h"

namespace tessara::app::whisper_program {
namespace {

namespace fs = std::filesystem;
namespace ta = tessara::addons;
using namespace std::chrono_literals;
using tessara::testing::plain_http;
using tessara::testing::Program;
using tessara::testing::TempDir;

constexpr std::uint16_t kPort = 8791;
const fs::path kStandins = fs::path(TESSARA_SIDECARS_DIR) / "whisper-subtitles/tests/standins";

platform::ProcessResult run(std::vector<std::string> argv) {
  platform::ProcessOptions o;
  o.argv = std::move(argv);
  o.timeout = 2min;
  return platform::run_process(o);
}

fs::path site_packages(const fs::path& venv) {
  for (const auto& e : fs::directory_iterator(venv / "lib"))
    if (e.path().filename().string().rfind("python3", 0) == 0) return e.path() / "site-packages";
  throw std::runtime_error("no site-packages in " + venv.string());
}

core::Json json_of(const std::string& body) { return core::Json::parse(body, nullptr, false); }

struct WhisperDeployment {
  TempDir tmp;
  fs::path data = tmp / "data";
  fs::path videos = tmp / "videos";
  fs::path elsewhere = tmp / "elsewhere";
  std::optional<tessara::testing::LoopbackNamespace> netns;
  std::optional<Program> program;
  std::string skip;

  WhisperDeployment() {
    if (!fs::exists(tessara::testing::program_path())) {
      skip = "program not built";
      return;
    }
    const fs::path venv = ta::addon_venv_dir(data, "whisper-subtitles");
    tessara::testing::make_fixture_venv(venv);
    tessara::testing::write_file(site_packages(venv) / "test_standins.pth", kStandins.string() + "\n");
    fs::create_directories(videos);
    fs::create_directories(elsewhere);
    for (const fs::path& clip : {videos / "clip.mp4", elsewhere / "clip.mp4"}) {
      auto made = run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=6",
                       "-f", "lavfi", "-i", "color=size=64x64:rate=10:duration=6", "-shortest", "-c:v", "libx264",
                       "-preset", "ultrafast", "-c:a", "aac", clip.string()});
      if (!made.success()) {
        skip = "ffmpeg could not make the clip: " + made.stderr_text;
        return;
      }
    }
    netns.emplace();
    if (!netns->error().empty()) {
      skip = "cannot make a network namespace here: " + netns->error();
      return;
    }
    fs::create_directories(tmp / "tmp");
    program.emplace(data, kPort, Program::Env{{"TMPDIR", (tmp / "tmp").string()}});
  }
  ~WhisperDeployment() {
    program.reset();  // inside the namespace, before the thread leaves it
    netns.reset();
  }

  tessara::testing::PlainReply post(const std::string& path, const core::Json& body) {
    return plain_http(kPort, "POST", path, "application/json", body.dump());
  }
};

TEST(WhisperProgram, GeneratesThroughTheStartedAddonAndRelaysEventsAndSubtitles) {
  WhisperDeployment s;
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;
  ASSERT_TRUE(s.program->ready(120s)) << s.program->output();
  ASSERT_EQ(s.post("/api/directories", {{"path", s.videos.string()}, {"name", "Videos"}}).status, 200);
  // Small chunks so the six seconds make several events; no cached copy beside the clip.
  ASSERT_EQ(s.post("/api/settings/whisper", {{"chunk_duration", 2}, {"cache_subtitles", false}}).status, 200);

  const core::Json clip{{"file_path", (s.videos / "clip.mp4").string()}};
  auto early = s.post("/api/settings/whisper/generate", clip);
  EXPECT_EQ(early.status, 503) << early.body;

  auto started = s.post("/api/addons/whisper-subtitles/start", core::Json::object());
  ASSERT_EQ(started.status, 200) << started.body << s.program->output();
  ASSERT_TRUE(tessara::testing::eventually(
      [] { return json_of(plain_http(kPort, "GET", "/api/settings/whisper").body)["status"]["running"] == true; }, 120s))
      << plain_http(kPort, "GET", "/api/settings/whisper").body << s.program->output();

  auto outside = s.post("/api/settings/whisper/generate", {{"file_path", (s.elsewhere / "clip.mp4").string()}});
  EXPECT_EQ(outside.status, 403) << outside.body;

  auto generated = s.post("/api/settings/whisper/generate", clip);
  ASSERT_EQ(generated.status, 200) << generated.body << s.program->output();
  const core::Json answer = json_of(generated.body);
  const std::string id = answer["stream_id"].get<std::string>();
  EXPECT_EQ(answer["vtt_url"], "/api/settings/whisper/vtt/" + id + "/subtitles.vtt");
  EXPECT_EQ(answer["events_url"], "/api/settings/whisper/events/" + id);
  EXPECT_EQ(answer["cached"], false);

  // The relayed stream ends with the sidecar's: cues naming the tone, then "completed".
  auto events = plain_http(kPort, "GET", answer["events_url"].get<std::string>(), {}, {}, 120s);
  ASSERT_EQ(events.status, 200) << events.body;
  EXPECT_NE(events.body.find("data: {"), std::string::npos) << events.body;
  EXPECT_NE(events.body.find("\"cue\""), std::string::npos) << events.body;
  EXPECT_NE(events.body.find("440"), std::string::npos) << events.body;
  EXPECT_NE(events.body.find("\"completed\""), std::string::npos) << events.body;

  auto vtt = plain_http(kPort, "GET", answer["vtt_url"].get<std::string>());
  ASSERT_EQ(vtt.status, 200) << vtt.body;
  EXPECT_EQ(vtt.body.rfind("WEBVTT\n\n", 0), 0u) << vtt.body;
  EXPECT_NE(vtt.body.find("-->"), std::string::npos) << vtt.body;

  auto second = s.post("/api/settings/whisper/generate", clip);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_NE(json_of(second.body)["stream_id"], id);

  auto unknown_vtt = plain_http(kPort, "GET", "/api/settings/whisper/vtt/none/subtitles.vtt");
  EXPECT_EQ(unknown_vtt.status, 404) << unknown_vtt.body;
  auto unknown_events = plain_http(kPort, "GET", "/api/settings/whisper/events/none");
  EXPECT_EQ(unknown_events.status, 500);
  EXPECT_EQ(json_of(unknown_events.body)["detail"].get<std::string>().rfind("Whisper addon SSE endpoint returned 404: ", 0),
            0u)
      << unknown_events.body;

  auto stopped = s.post("/api/settings/whisper/stop", core::Json::object());
  EXPECT_EQ(stopped.status, 200) << stopped.body;
}

}  // namespace
}  // namespace tessara::app::whisper_program
