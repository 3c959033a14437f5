// Add-ons installed for real by the program's own installer, then used: the test program makes the
// add-on's environment over Debian's packages (FastAPI, uvicorn), and pip installs the add-on's
// lock from a package index the test serves on loopback, whose wheels are the test stand-ins for
// what exists only on the public index. Each runs in a network namespace of the test's own, so the
// add-ons' fixed ports are free.
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addons/addon_paths.h"
#include "core/json.h"
#include "platform/process.h"
#include "support/netns.h"
#include "support/pip_index.h"
#include "support/program_fixture.h"
#include "support/sidecar_fixture.h"
#include "support/stream_reader.h"
#include "support/test_env.h"

namespace tessara::app::addon_install_program {
namespace {

namespace fs = std::filesystem;
namespace ta = tessara::addons;
using namespace std::chrono_literals;
using tessara::testing::plain_http;
using tessara::testing::Program;
using tessara::testing::StreamReader;
using tessara::testing::TempDir;

constexpr std::uint16_t kPort = 8791;
const fs::path kSidecars = fs::path(TESSARA_SIDECARS_DIR);

// A wheel of test stand-ins on the index; its lock line.
std::string wheel(const fs::path& index, const std::string& project, const std::string& version,
                  const std::vector<fs::path>& sources) {
  return tessara::testing::add_source_wheel(kSidecars / "test_support/source_wheel.py", index, project, version,
                                            sources);
}

fs::path addon_program() { return fs::read_symlink("/proc/self/exe").parent_path() / "brindlehub-addon-test"; }

platform::ProcessResult run(std::vector<std::string> argv) {
  platform::ProcessOptions o;
  o.argv = std::move(argv);
  o.timeout = 2min;
  return platform::run_process(o);
}

core::Json json_of(const std::string& body) { return core::Json::parse(body, nullptr, false); }

// The test program in its own namespace with a loopback package index holding the given wheels,
// Debian's interpreter as the only one it finds, and `locks` pinning each add-on's packages.
struct InstallDeployment {
  TempDir tmp;
  fs::path data = tmp / "data";
  fs::path videos = tmp / "videos";
  fs::path index = tmp / "index";
  fs::path locks = tmp / "locks";
  std::optional<tessara::testing::LoopbackNamespace> netns;
  std::optional<platform::Child> index_server;
  std::optional<Program> program;
  std::string skip;     // what the machine lacks
  std::string failure;  // what failed
  bool serve_index = true;  // false: pip is pointed at a loopback port nothing listens on

  // `prepare` adds wheels and locks before the index starts; false (with `failure` set) ends it.
  bool start(const std::function<bool()>& prepare, Program::Env env) {
    if (!fs::exists(addon_program())) return failure = "test program not built: " + addon_program().string(), false;
    if (!fs::exists(tessara::testing::kPython)) return skip = "no " + std::string(tessara::testing::kPython), false;
    fs::create_directories(videos);
    if (!prepare()) return false;
    netns.emplace();
    if (!netns->error().empty())
      return tessara::testing::namespace_unavailable_slot(skip, failure) =
                 "cannot make a network namespace here: " + netns->error(),
             false;
    std::string port;
    try {
      if (serve_index) index_server.emplace(tessara::testing::serve_package_index(index, port));  // inside it
      else port = "9";  // closed: only the program listens in the namespace
    } catch (const std::exception& e) {
      return failure = e.what(), false;
    }
    const fs::path bin = tmp / "bin";
    fs::create_directories(bin);
    fs::create_symlink(tessara::testing::kPython, bin / "python3");
    fs::create_directories(tmp / "tmp");
    env.insert(env.end(), {{"TMPDIR", (tmp / "tmp").string()},
                           {"TESSARA_TEST_ADDON_LOCKS", locks.string()},
                           {"TESSARA_TEST_PYTHON_PATH", bin.string()},
                           {"PIP_INDEX_URL", "http://127.0.0.1:" + port + "/simple/"},
                           {"PIP_NO_CACHE_DIR", "1"},
                           {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
                           {"PIP_NO_INPUT", "1"},
                           {"PIP_RETRIES", "0"},
                           {"PIP_CONFIG_FILE", "/dev/null"}});
    program.emplace(data, kPort, std::move(env), std::vector<std::string>{}, addon_program());
    return true;
  }
  ~InstallDeployment() {
    program.reset();  // inside the namespace, before the thread leaves it
    index_server.reset();
    netns.reset();
  }

  void pin(const std::string& addon_id, const std::string& lock_text) {
    fs::create_directories(locks / addon_id);
    tessara::testing::write_file(locks / addon_id / "requirements.lock", lock_text);
  }
  bool make_clip(const std::vector<std::string>& ffmpeg_args) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), ffmpeg_args.begin(), ffmpeg_args.end());
    auto made = run(argv);
    if (!made.success()) failure = "ffmpeg could not make the clip: " + made.stderr_text;
    return made.success();
  }
  tessara::testing::PlainReply post(const std::string& path, const core::Json& body) {
    return plain_http(kPort, "POST", path, "application/json", body.dump());
  }
  // What the add-on's own interpreter reports of an installed distribution: its version and where
  // its import `module` comes from.
  std::string installed(const std::string& addon_id, const std::string& project, const std::string& module) {
    auto r = run({ta::venv_python_path(ta::addon_venv_dir(data, addon_id)).string(), "-c",
                  "import importlib, importlib.metadata as m, sys; "
                  "print(m.version(sys.argv[1]), importlib.import_module(sys.argv[2]).__file__)",
                  project, module});
    return r.success() ? r.stdout_text : "failed: " + r.stderr_text;
  }
};

TEST(AddonInstallProgram, SubtitlesAddonInstalledFromTheIndexGeneratesThroughTheRelay) {
  InstallDeployment s;
  const fs::path gate = s.tmp / "gate";
  const bool started = s.start(
      [&] {
        s.pin("whisper-subtitles",
              wheel(s.index, "faster-whisper", "1.2.1",
                                                 {kSidecars / "whisper-subtitles/tests/standins/faster_whisper"}));
        return s.make_clip({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=6", "-f", "lavfi",
                            "-i", "color=size=64x64:rate=10:duration=6", "-shortest", "-c:v", "libx264", "-preset",
                            "ultrafast", "-c:a", "aac", (s.videos / "clip.mp4").string()});
      },
      {{"FAKE_WHISPER_GATE", gate.string()}});
  TESSARA_REQUIRE_SET_UP(s);
  ASSERT_TRUE(started);
  ASSERT_TRUE(s.program->ready(120s)) << s.program->output();
  ASSERT_EQ(s.post("/api/directories", {{"path", s.videos.string()}, {"name", "Videos"}}).status, 200);
  ASSERT_EQ(s.post("/api/settings/whisper", {{"chunk_duration", 2}, {"cache_subtitles", false}}).status, 200);

  auto installed = s.post("/api/settings/whisper/install", core::Json::object());
  ASSERT_EQ(installed.status, 200) << installed.body << s.program->output();
  EXPECT_EQ(json_of(installed.body)["message"], "Whisper addon installed successfully");
  // pip put the index's wheel into the add-on's own environment, pinned by the lock it was given.
  const std::string found = s.installed("whisper-subtitles", "faster-whisper", "faster_whisper");
  EXPECT_EQ(found.rfind("1.2.1 " + ta::addon_venv_dir(s.data, "whisper-subtitles").string(), 0), 0u) << found;
  EXPECT_EQ(tessara::testing::read_file(ta::addon_dir(s.data, "whisper-subtitles") / "requirements.lock"),
            tessara::testing::read_file(s.locks / "whisper-subtitles/requirements.lock"));

  ASSERT_EQ(s.post("/api/addons/whisper-subtitles/start", core::Json::object()).status, 200) << s.program->output();
  ASSERT_TRUE(tessara::testing::eventually(
      [] { return json_of(plain_http(kPort, "GET", "/api/settings/whisper").body)["status"]["running"] == true; }, 120s))
      << s.program->output();

  // The model is held until the relay listens; then one chunk passes and the next is held, so the
  // first cue has to come through before the job can end.
  fs::create_directories(gate);
  tessara::testing::write_file(gate / "model", "");
  auto generated = s.post("/api/settings/whisper/generate", {{"file_path", (s.videos / "clip.mp4").string()}});
  ASSERT_EQ(generated.status, 200) << generated.body << s.program->output();
  const core::Json answer = json_of(generated.body);
  StreamReader relayed(kPort, answer["events_url"].get<std::string>());
  ASSERT_TRUE(relayed.read_until("\r\n\r\n")) << relayed.data;
  tessara::testing::write_file(gate / "chunks", "1");
  fs::remove(gate / "model");
  ASSERT_TRUE(relayed.read_until("\"progress\"")) << relayed.data;
  EXPECT_NE(relayed.data.find("\"cue\""), std::string::npos) << relayed.data;
  EXPECT_NE(relayed.data.find(" Hz"), std::string::npos) << relayed.data;
  EXPECT_EQ(relayed.data.find("\"completed\""), std::string::npos) << relayed.data;
  fs::remove(gate / "chunks");
  ASSERT_TRUE(relayed.read_until("\"completed\"")) << relayed.data;
  auto vtt = plain_http(kPort, "GET", answer["vtt_url"].get<std::string>());
  EXPECT_EQ(vtt.status, 200);
  EXPECT_NE(vtt.body.find(" Hz"), std::string::npos) << vtt.body;
}

// The svp add-on, installed stopped and started by the first play; its environment also holds the
// test's request recorder, so the body the real sidecar received is checked key by key.
TEST(AddonInstallProgram, InterpolationAddonInstalledFromTheIndexGetsTheCompletedPlayBody) {
  InstallDeployment s;
  const fs::path standins = kSidecars / "svp/tests/standins";
  const fs::path plugins = s.tmp / "plugins";
  const fs::path record = s.tmp / "requests.jsonl";
  const fs::path elsewhere = s.tmp / "elsewhere";
  const bool started = s.start(
      [&] {
        const fs::path recorder = kSidecars / "test_support/request_record";
        s.pin("svp", wheel(s.index, "vapoursynth", "65", {standins / "vapoursynth.py"}) +
                         wheel(s.index, "tessara-request-record", "1.0",
                               {recorder / "tessara_request_record", recorder / "tessara_request_record.pth"}));
        fs::create_directories(plugins);
        tessara::testing::write_file(plugins / "libsvpflow1.so", "");
        tessara::testing::write_file(plugins / "libsvpflow2.so", "");
        fs::create_directories(elsewhere);
        fs::create_symlink(s.videos / "clip.mkv", elsewhere / "link.mkv");
        return s.make_clip({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=24:duration=5", "-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=48000:duration=5", "-c:v", "libx264", "-preset",
                            "ultrafast", "-c:a", "pcm_s16le", (s.videos / "clip.mkv").string()});
      },
      {{"TESSARA_VSPIPE", (standins / "vspipe").string()},
       {"TESSARA_SVP_PLUGIN_PATH", plugins.string()},
       {"TESSARA_TEST_REQUEST_RECORD", record.string()}});
  TESSARA_REQUIRE_SET_UP(s);
  ASSERT_TRUE(started);
  ASSERT_TRUE(s.program->ready(120s)) << s.program->output();
  ASSERT_EQ(s.post("/api/directories", {{"path", s.videos.string()}, {"name", "Videos"}}).status, 200);
  ASSERT_EQ(s.post("/api/settings/svp", {{"target_bitrate", "2M"}}).status, 200);

  auto installed = s.post("/api/addons/svp/install", core::Json::object());
  ASSERT_EQ(installed.status, 200) << installed.body << s.program->output();
  EXPECT_EQ(json_of(installed.body), (core::Json{{"addon_id", "svp"}, {"status", "installed"}}));
  const std::string found = s.installed("svp", "vapoursynth", "vapoursynth");
  EXPECT_EQ(found.rfind("65 " + ta::addon_venv_dir(s.data, "svp").string(), 0), 0u) << found;
  EXPECT_EQ(json_of(plain_http(kPort, "GET", "/api/settings/svp").body)["status"]["running"], false);

  // Named through a link outside the watched folder, with the page's ids and a preset of its own.
  auto played = s.post("/api/settings/svp/play", {{"file_path", (elsewhere / "link.mkv").string()},
                                                    {"client_session_id", "page-1"},
                                                    {"client_transition_id", 7},
                                                    {"preset", "fast"}});
  ASSERT_EQ(played.status, 200) << played.body << s.program->output();
  const core::Json answer = json_of(played.body);
  EXPECT_EQ(answer["stream_url"], "/api/settings/svp/stream/" + answer["stream_id"].get<std::string>() + "/stream.m3u8");
  auto probed = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name,r_frame_rate",
                     "-of", "json",
                     "http://127.0.0.1:" + std::to_string(kPort) + answer["stream_url"].get<std::string>()});
  ASSERT_TRUE(probed.success()) << probed.stderr_text;
  EXPECT_EQ(json_of(probed.stdout_text)["streams"][0]["r_frame_rate"], "60/1") << probed.stdout_text;
  ASSERT_EQ(s.post("/api/settings/svp/stop", {{"client_session_id", "page-1"}, {"client_transition_id", 8}}).status,
            200);

  std::vector<core::Json> bodies;
  std::istringstream lines(tessara::testing::read_file(record));
  for (std::string line; std::getline(lines, line);) {
    const core::Json request = json_of(line);
    if (request["method"] == "POST") bodies.push_back({{request["path"], json_of(request["body"].get<std::string>())}});
  }
  // No client keys; the epoch; the canonical file; the body's own preset kept; the stored bitrate
  // and the section's defaults for what neither gave.
  const core::Json expected = core::Json::array(
      {{{"/svp/play",
         {{"file_path", (fs::canonical(s.videos) / "clip.mkv").string()},
          {"transition_id", 1},
          {"preset", "fast"},
          {"target_fps", 60},
          {"use_nvof", true},
          {"shader", 23},
          {"artifact_masking", 100},
          {"frame_interpolation", 2},
          {"custom_super", nullptr},
          {"custom_analyse", nullptr},
          {"custom_smooth", nullptr},
          {"target_bitrate", "2M"}}}},
       {{"/svp/stop", {{"transition_id", 2}}}}});
  EXPECT_EQ(core::Json(bodies), expected);
}

// Installs that cannot reach the package index, or find no interpreter: one that left nothing on
// disk reads "not installed" again, its folder gone and the reason in the answer alone; one whose
// folder held something else is the error it was.
TEST(AddonInstallProgram, FailedFirstInstallsWithoutTheIndex) {
  InstallDeployment s;
  s.serve_index = false;
  const bool started = s.start(
      [&] {
        // cast pinned (pip is handed a lock file in the add-on folder), the others unpinned
        s.pin("cast", "tessara-absent==1.0 --hash=sha256:" + std::string(64, '0') + "\n");
        return true;
      },
      {});
  TESSARA_REQUIRE_SET_UP(s);
  ASSERT_TRUE(started);
  ASSERT_TRUE(s.program->ready(120s)) << s.program->output();
  const fs::path leftover = ta::addon_dir(s.data, "whisper-subtitles") / ".venv-build-old/pyvenv.cfg";
  fs::create_directories(leftover.parent_path());
  tessara::testing::write_file(leftover, "home = /usr/bin\n");

  struct Case {
    std::string id;
    std::string failure;  // how the answer's detail goes on after "Failed to install addon '<id>': "
    bool left_files;
  };
  // brindle-create asks for exactly Python 3.12, which the search path (Debian's python3) lacks
  // unless Debian's is 3.12; then pip fails as for the others.
  const std::vector<Case> cases = {{"age-detector", "pip install failed: ", false},
                                   {"cast", "pip install failed: ", false},
                                   {"brindle-create", "", false},
                                   {"whisper-subtitles", "pip install failed: ", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto answer = s.post("/api/addons/" + c.id + "/install", core::Json::object());
    EXPECT_EQ(answer.status, 500) << answer.body;
    const std::string detail = json_of(answer.body).value("detail", "");
    EXPECT_EQ(detail.rfind("Failed to install addon '" + c.id + "': " + c.failure, 0), 0u) << detail;
    const core::Json record = json_of(plain_http(kPort, "GET", "/api/addons/" + c.id).body);
    EXPECT_EQ(record["addon"]["installed"], false);
    if (c.left_files) {
      EXPECT_EQ(record["status"], (core::Json{{"error", "Internal error: " + detail}}));
      EXPECT_TRUE(fs::exists(leftover));
      EXPECT_FALSE(fs::exists(ta::addon_venv_dir(s.data, c.id)));
    } else {
      EXPECT_EQ(record["status"], "not_installed");
      EXPECT_EQ(record["addon"]["status"], "not_installed");
      EXPECT_FALSE(fs::exists(ta::addon_dir(s.data, c.id)));
    }
  }
  // Nothing of the failed installs is left beside the add-on folders either.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(s.data / "addons")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"whisper-subtitles"});
}

}  // namespace
}  // namespace tessara::app::addon_install_program
