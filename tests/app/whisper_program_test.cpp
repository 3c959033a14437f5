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
#include "support/stream_reader.h"
#include "support/test_env.h"

namespace tessara::app::whisper_program {
namespace {

namespace fs = std::filesystem;
namespace ta = tessara::addons;
using namespace std::chrono_literals;
using tessara::testing::plain_http;
using tessara::testing::Program;
using tessara::testing::StreamReader;
using tessara::testing::unchunked;
using tessara::testing::TempDir;

constexpr std::uint16_t kWhisperProgramPort = 8791;
constexpr std::uint16_t kSidecarPort = 18003;  // the add-on's own port, free in the test's namespace
const fs::path kWhisperProgramStandins = fs::path(TESSARA_SIDECARS_DIR) / "whisper-subtitles/tests/standins";

platform::ProcessResult whisper_program_run(std::vector<std::string> argv) {
  platform::ProcessOptions o;
  o.argv = std::move(argv);
  o.timeout = 2min;
  return platform::run_process(o);
}

core::Json whisper_program_json_of(const std::string& body) { return core::Json::parse(body, nullptr, false); }

struct WhisperDeployment {
  TempDir tmp;
  fs::path data = tmp / "data";
  fs::path videos = tmp / "videos";
  fs::path elsewhere = tmp / "elsewhere";
  fs::path gate = tmp / "gate";
  std::optional<tessara::testing::LoopbackNamespace> netns;
  std::optional<Program> program;
  std::string skip;     // what the machine lacks
  std::string failure;  // what failed

  WhisperDeployment() {
    if (!fs::exists(tessara::testing::program_path())) {
      failure = "program not built: " + tessara::testing::program_path().string();
      return;
    }
    const fs::path venv = ta::addon_venv_dir(data, "whisper-subtitles");
    tessara::testing::make_standin_venv(venv, kWhisperProgramStandins);
    fs::create_directories(videos);
    fs::create_directories(elsewhere);
    for (const fs::path& clip : {videos / "clip.mp4", elsewhere / "clip.mp4"}) {
      auto made = whisper_program_run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=6",
                       "-f", "lavfi", "-i", "color=size=64x64:rate=10:duration=6", "-shortest", "-c:v", "libx264",
                       "-preset", "ultrafast", "-c:a", "aac", clip.string()});
      if (!made.success()) {
        failure = "ffmpeg could not make the clip: " + made.stderr_text;
        return;
      }
    }
    auto silent = whisper_program_run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=size=64x64:rate=10:duration=2",
                       "-c:v", "libx264", "-preset", "ultrafast", (videos / "silent.mp4").string()});
    if (!silent.success()) {
      failure = "ffmpeg could not make the silent clip: " + silent.stderr_text;
      return;
    }
    netns.emplace();
    if (!netns->error().empty()) {
      tessara::testing::namespace_unavailable_slot(skip, failure) =
          "cannot make a network namespace here: " + netns->error();
      return;
    }
    fs::create_directories(tmp / "tmp");
    program.emplace(data, kWhisperProgramPort,
                    Program::Env{{"TMPDIR", (tmp / "tmp").string()}, {"FAKE_WHISPER_GATE", gate.string()}});
  }
  ~WhisperDeployment() {
    program.reset();  // inside the namespace, before the thread leaves it
    netns.reset();
  }

  tessara::testing::PlainReply post(const std::string& path, const core::Json& body) {
    return plain_http(kWhisperProgramPort, "POST", path, "application/json", body.dump());
  }
};

TEST(WhisperProgram, GeneratesThroughTheStartedAddonAndRelaysEventsAndSubtitles) {
  WhisperDeployment s;
  TESSARA_REQUIRE_SET_UP(s);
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
      [] { return whisper_program_json_of(plain_http(kWhisperProgramPort, "GET", "/api/settings/whisper").body)["status"]["running"] == true; }, 120s))
      << plain_http(kWhisperProgramPort, "GET", "/api/settings/whisper").body << s.program->output();

  auto outside = s.post("/api/settings/whisper/generate", {{"file_path", (s.elsewhere / "clip.mp4").string()}});
  EXPECT_EQ(outside.status, 403) << outside.body;

  // The first model is held until both subscribers below are listening.
  fs::create_directories(s.gate);
  tessara::testing::write_file(s.gate / "model", "");
  auto generated = s.post("/api/settings/whisper/generate", clip);
  ASSERT_EQ(generated.status, 200) << generated.body << s.program->output();
  const core::Json answer = whisper_program_json_of(generated.body);
  const std::string id = answer["stream_id"].get<std::string>();
  EXPECT_EQ(answer["vtt_url"], "/api/settings/whisper/vtt/" + id + "/subtitles.vtt");
  EXPECT_EQ(answer["events_url"], "/api/settings/whisper/events/" + id);
  EXPECT_EQ(answer["cached"], false);

  // The relay and a direct subscriber at the add-on both listen before the held model lets the job
  // start; the first chunk's cue comes through while the stand-in holds the second chunk.
  StreamReader relayed(kWhisperProgramPort, answer["events_url"].get<std::string>());
  StreamReader direct(kSidecarPort, "/whisper/events/" + id);
  ASSERT_TRUE(relayed.read_until("\r\n\r\n")) << relayed.data;
  ASSERT_TRUE(direct.read_until("\r\n\r\n")) << direct.data;
  EXPECT_EQ(relayed.data.rfind("HTTP/1.1 200", 0), 0u) << relayed.data;
  tessara::testing::write_file(s.gate / "chunks", "1");
  fs::remove(s.gate / "model");
  ASSERT_TRUE(relayed.read_until("\"progress\"")) << relayed.data;
  EXPECT_NE(relayed.data.find("\"cue\""), std::string::npos) << relayed.data;
  // The stand-in names the tone it measured, to within a few hertz of the clip's 440.
  EXPECT_NE(relayed.data.find(" Hz"), std::string::npos) << relayed.data;
  EXPECT_EQ(relayed.data.find("\"completed\""), std::string::npos) << relayed.data;
  fs::remove(s.gate / "chunks");
  ASSERT_TRUE(relayed.read_until("\r\n0\r\n\r\n")) << relayed.data;
  ASSERT_TRUE(direct.read_until("\r\n0\r\n\r\n")) << direct.data;
  EXPECT_NE(relayed.data.find("\"completed\""), std::string::npos) << relayed.data;
  EXPECT_EQ(unchunked(relayed.data), unchunked(direct.data));

  auto vtt = plain_http(kWhisperProgramPort, "GET", answer["vtt_url"].get<std::string>());
  ASSERT_EQ(vtt.status, 200) << vtt.body;
  EXPECT_EQ(vtt.body.rfind("WEBVTT\n\n", 0), 0u) << vtt.body;
  EXPECT_NE(vtt.body.find("-->"), std::string::npos) << vtt.body;

  auto second = s.post("/api/settings/whisper/generate", clip);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_NE(whisper_program_json_of(second.body)["stream_id"], id);

  auto unknown_vtt = plain_http(kWhisperProgramPort, "GET", "/api/settings/whisper/vtt/none/subtitles.vtt");
  EXPECT_EQ(unknown_vtt.status, 404) << unknown_vtt.body;
  auto unknown_events = plain_http(kWhisperProgramPort, "GET", "/api/settings/whisper/events/none");
  EXPECT_EQ(unknown_events.status, 500);
  EXPECT_EQ(whisper_program_json_of(unknown_events.body)["detail"].get<std::string>().rfind("Whisper addon SSE endpoint returned 404: ", 0),
            0u)
      << unknown_events.body;

  // The sidecar's own refusals come back as 500 with its detail.
  struct Refused {
    core::Json body;
    const char* detail;
  };
  const Refused refused[] = {
      {{{"file_path", (s.videos / "silent.mp4").string()}}, "No audio stream found in video"},
      {{{"file_path", (s.videos / "clip.mp4").string()}, {"language", "../x"}}, "Invalid language code"},
  };
  for (const auto& r : refused) {
    auto answer = s.post("/api/settings/whisper/generate", r.body);
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(whisper_program_json_of(answer.body)["detail"], r.detail) << answer.body;
  }

  // With the cache on, a finished generation leaves a copy beside the clip, and the next generate
  // answers from it: its subtitles are served at once, with nothing transcribed.
  ASSERT_EQ(s.post("/api/settings/whisper", {{"cache_subtitles", true}}).status, 200);
  auto caching = s.post("/api/settings/whisper/generate", clip);
  ASSERT_EQ(caching.status, 200) << caching.body;
  // The model is warm, so the job may end before anyone could subscribe: wait for the copy itself,
  // whose description file is written last.
  ASSERT_TRUE(tessara::testing::eventually(
      [&] { return fs::exists(s.videos / "clip.ja.translated.vtt.tessara.json"); }, 120s))
      << s.program->output();
  auto cached = s.post("/api/settings/whisper/generate", clip);
  ASSERT_EQ(cached.status, 200) << cached.body;
  EXPECT_EQ(whisper_program_json_of(cached.body)["cached"], true) << cached.body;
  EXPECT_EQ(whisper_program_json_of(cached.body)["completed"], true) << cached.body;
  auto cached_vtt = plain_http(kWhisperProgramPort, "GET", whisper_program_json_of(cached.body)["vtt_url"].get<std::string>());
  EXPECT_EQ(cached_vtt.status, 200) << cached_vtt.body;
  EXPECT_EQ(cached_vtt.body, vtt.body);

  auto stopped = s.post("/api/settings/whisper/stop", core::Json::object());
  EXPECT_EQ(stopped.status, 200) << stopped.body;
}

}  // namespace
}  // namespace tessara::app::whisper_program
