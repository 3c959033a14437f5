// The real program plays a watched clip through the carried svp app, started on demand by the play
// route, in a network namespace of the test's own so that the fixed ports are free. The app's venv
// sees Debian's packages and the test stand-ins for VapourSynth and vspipe; FFmpeg is real at both
// ends, so the relayed stream is a real HLS stream at the target rate.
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

namespace tessara::app::svp_program {
namespace {

namespace fs = std::filesystem;
namespace ta = tessara::addons;
using namespace std::chrono_literals;
using tessara::testing::plain_http;
using tessara::testing::Program;
using tessara::testing::TempDir;

constexpr std::uint16_t kSvpProgramPort = 8790;
const fs::path kStandins = fs::path(TESSARA_SIDECARS_DIR) / "svp/tests/standins";

// Hands back the result without judging it, so each caller decides whether a failure ends the
// set-up or the test and can show the stderr text.
platform::ProcessResult run(std::vector<std::string> argv) {
  platform::ProcessOptions o;
  o.argv = std::move(argv);
  o.timeout = 2min;
  return platform::run_process(o);
}

core::Json svp_program_json_of(const std::string& body) { return core::Json::parse(body, nullptr, false); }

struct SvpDeployment {
  TempDir tmp;
  fs::path data = tmp / "data";
  fs::path videos = tmp / "videos";
  fs::path elsewhere = tmp / "elsewhere";
  std::optional<tessara::testing::LoopbackNamespace> netns;
  std::optional<Program> program;
  std::string skip;     // what the machine lacks
  std::string failure;  // what failed

  SvpDeployment() {
    if (!fs::exists(tessara::testing::program_path())) {
      failure = "program not built: " + tessara::testing::program_path().string();
      return;
    }
    const fs::path venv = ta::addon_venv_dir(data, "svp");
    tessara::testing::make_standin_venv(venv, kStandins);
    const fs::path plugins = tmp / "plugins";
    fs::create_directories(plugins);
    tessara::testing::write_file(plugins / "libsvpflow1.so", "");
    tessara::testing::write_file(plugins / "libsvpflow2.so", "");
    fs::create_directories(videos);
    fs::create_directories(elsewhere);
    // The same clip is made twice, in the watched folder and outside it. The refusal of the
    // outside one can then only be due to its place and not to its content.
    for (const fs::path& clip : {videos / "clip.mkv", elsewhere / "clip.mkv"}) {
      // Five seconds of video at 24 frames per second with uncompressed PCM sound. Both differ
      // from what the stream must deliver, 60 frames per second and AAC, so a clip passed through
      // unchanged would be noticed.
      auto made = run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=24:duration=5",
                       "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=5", "-c:v", "libx264",
                       "-preset", "ultrafast", "-c:a", "pcm_s16le", clip.string()});
      if (!made.success()) {
        failure = "ffmpeg could not make the clip: " + made.stderr_text;
        return;
      }
    }
    // The program is started by this thread and inherits its namespace, so this must come first.
    // The ffprobe run by the test inherits it too and can reach the stream on the loopback
    // address.
    netns.emplace();
    if (!netns->error().empty()) {
      tessara::testing::namespace_unavailable_slot(skip, failure) =
          "cannot make a network namespace here: " + netns->error();
      return;
    }
    fs::create_directories(tmp / "tmp");
    program.emplace(data, kSvpProgramPort,
                    Program::Env{{"TMPDIR", (tmp / "tmp").string()},
                                 {"TESSARA_VSPIPE", (kStandins / "vspipe").string()},
                                 {"TESSARA_SVP_PLUGIN_PATH", plugins.string()}});
  }
  ~SvpDeployment() {
    program.reset();  // inside the namespace, before the thread leaves it
    netns.reset();
  }

  tessara::testing::PlainReply post(const std::string& path, const core::Json& body) {
    return plain_http(kSvpProgramPort, "POST", path, "application/json", body.dump());
  }
  // A stream has a folder whose name begins with svp_stream_ in the program's TMPDIR, so the
  // number of names tells how many streams are still kept on disk.
  std::vector<std::string> stream_folders() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp / "tmp"))
      if (e.path().filename().string().rfind("svp_stream_", 0) == 0) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST(SvpProgram, PlayStartsTheAddonAndRelaysAStreamAtTheTargetRate) {
  SvpDeployment s;
  TESSARA_REQUIRE_SET_UP(s);
  ASSERT_TRUE(s.program->ready(120s)) << s.program->output();
  auto added = s.post("/api/directories", {{"path", s.videos.string()}, {"name", "Videos"}});
  ASSERT_EQ(added.status, 200) << added.body;

  // Refused before anything reaches the add-on, which stays stopped.
  auto outside = s.post("/api/settings/svp/play", {{"file_path", (s.elsewhere / "clip.mkv").string()}});
  // This file exists but lies outside the added directory, which gives 403. The next one would lie
  // inside it but does not exist, which gives 404.
  EXPECT_EQ(outside.status, 403) << outside.body;
  auto missing = s.post("/api/settings/svp/play", {{"file_path", (s.videos / "none.mkv").string()}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(svp_program_json_of(missing.body)["detail"], "Video file not found");
  // Not a single line from the add-on may have been logged, which shows that the refusals came
  // from the program itself and did not start it.
  EXPECT_EQ(s.program->count("[Addon:svp]"), 0u) << s.program->output();

  // The session id and transition id 1 identify who started the stream. The stop requests at the
  // end are judged by them.
  auto played = s.post("/api/settings/svp/play", {{"file_path", (s.videos / "clip.mkv").string()},
                                                    {"client_session_id", "page-1"},
                                                    {"client_transition_id", 1}});
  ASSERT_EQ(played.status, 200) << played.body << s.program->output();
  const core::Json answer = svp_program_json_of(played.body);
  const std::string id = answer["stream_id"].get<std::string>();
  EXPECT_EQ(answer["stream_url"], "/api/settings/svp/stream/" + id + "/stream.m3u8");
  EXPECT_EQ(answer["message"], "SVP stream started");

  // Probing the relayed address and not the files on disk makes the playlist and its segments pass
  // through the program's own routes.
  auto probed = run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,r_frame_rate", "-of", "json",
                     "http://127.0.0.1:" + std::to_string(kSvpProgramPort) + answer["stream_url"].get<std::string>()});
  ASSERT_TRUE(probed.success()) << probed.stderr_text;
  const core::Json streams = svp_program_json_of(probed.stdout_text)["streams"];
  ASSERT_EQ(streams.size(), 2u) << probed.stdout_text;
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  // The clip has 24 frames per second, so 60/1 can only come from the interpolation step.
  EXPECT_EQ(streams[0]["r_frame_rate"], "60/1");
  EXPECT_EQ(streams[1]["codec_name"], "aac");
  EXPECT_EQ(s.stream_folders().size(), 1u);

  // The optical-flow stop ends the plain transcodes and leaves the interpolated stream alone.
  auto transcoding = s.post("/api/settings/transcode/play", {{"file_path", (s.videos / "clip.mkv").string()}});
  ASSERT_EQ(transcoding.status, 200) << transcoding.body;
  const std::string transcode_url = svp_program_json_of(transcoding.body)["stream_url"].get<std::string>();
  // Read once while it still works, so that the 404 after the stop shows that the transcode was
  // ended and not that its address was wrong from the start.
  EXPECT_EQ(plain_http(kSvpProgramPort, "GET", transcode_url).status, 200);
  auto flow_stopped = s.post("/api/settings/optical-flow/stop", core::Json::object());
  EXPECT_EQ(svp_program_json_of(flow_stopped.body),
            (core::Json{{"success", true}, {"message", "All interpolated streams stopped"}}));
  EXPECT_EQ(plain_http(kSvpProgramPort, "GET", transcode_url).status, 404);
  EXPECT_EQ(plain_http(kSvpProgramPort, "GET", answer["stream_url"].get<std::string>()).status, 200);

  // A stop from another page is superseded; the page that played stops everything.
  auto other = s.post("/api/settings/svp/stop", {{"client_session_id", "page-2"}});
  EXPECT_EQ(svp_program_json_of(other.body)["message"], "A newer SVP transition already completed this cleanup") << other.body;
  // The superseded stop also answers normally, so the folder that is still there is the proof that
  // nothing was ended.
  EXPECT_EQ(s.stream_folders().size(), 1u);
  // The page that played sends its next transition, 2 after 1, and so its stop is accepted.
  auto stopped = s.post("/api/settings/svp/stop", {{"client_session_id", "page-1"}, {"client_transition_id", 2}});
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(svp_program_json_of(stopped.body), (core::Json{{"success", true}, {"message", "All SVP streams stopped"}}));
  EXPECT_TRUE(s.stream_folders().empty());
  // The folder is gone and the address no longer answers, so both the files and the program's
  // record of the stream have been dropped.
  EXPECT_EQ(plain_http(kSvpProgramPort, "GET", answer["stream_url"].get<std::string>()).status, 404);
}

}  // namespace
}  // namespace tessara::app::svp_program
