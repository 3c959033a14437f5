// The real program with a display, started with a video file on its command line: the window's
// page takes the file once and plays it, and a later start naming another file hands it over.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/program_fixture.h"
#include "support/test_env.h"
#include "support/tool_fakes.h"
#include "support/xvfb.h"

namespace tessara::app {
namespace {

namespace fs = std::filesystem;
using tessara::testing::eventually;
using tessara::testing::Program;

TEST(DirectFileProgramTest, AStartupClipPlaysOnceAndALaterStartHandsItsClipToThePage) {
  TESSARA_REQUIRE_VIRTUAL_DISPLAY();
  const auto display = tessara::testing::virtual_display();
  tessara::testing::TempDir tmp;
  const fs::path first_clip = tmp.path() / "first clip.webm";
  const fs::path second_clip = tmp.path() / "second.webm";
  ASSERT_TRUE(tessara::testing::make_vp8_clip(first_clip));
  ASSERT_TRUE(tessara::testing::make_vp8_clip(second_clip));
  const auto run_dir = tmp.path() / "run";
  fs::create_directories(run_dir);
  ::chmod(run_dir.c_str(), 0700);
  const Program::Env env = {{"DISPLAY", *display},
                            {"XDG_RUNTIME_DIR", run_dir.string()},
                            {"TESSARA_DISABLE_SINGLE_INSTANCE", std::nullopt}};

  const std::uint16_t port = tessara::testing::free_port();
  Program program(tmp.path() / "data", port, env, {first_clip.string()});
  ASSERT_TRUE(program.ready(std::chrono::seconds(120))) << program.output();
  EXPECT_EQ(program.count("[DirectFile] captured startup video first clip.webm"), 1u) << program.output();

  // The page asks for the start-up file; its video element loads it from the server and starts playing.
  ASSERT_TRUE(eventually([&] { return program.count("[DirectFile] frontend playing") > 0; }, std::chrono::seconds(120)))
      << program.output();
  EXPECT_GE(program.count("[DirectFile] frontend loadedmetadata"), 1u) << program.output();
  EXPECT_EQ(program.count("[DirectFile] opening startup media first clip.webm"), 1u);
  EXPECT_GE(program.count("[DirectFile] frontend loadstart ready=0"), 1u) << program.output();
  EXPECT_EQ(program.count("[DirectFile] frontend error"), 0u) << program.output();
  const std::size_t loads_before = program.count("[DirectFile] frontend loadstart");

  // A later start with the same user folders hands its command line over and ends at once.
  platform::ProcessOptions o;
  o.argv = {tessara::testing::program_path().string(), "--mute", second_clip.string()};
  o.env = {{"TESSARA_PORTABLE_DATA", (tmp.path() / "data2").string()},
           {"TESSARA_PORT", std::to_string(tessara::testing::free_port())}};
  o.env.insert(o.env.end(), env.begin(), env.end());
  o.timeout = std::chrono::seconds(120);
  const auto again = platform::run_process(o);
  EXPECT_TRUE(again.success()) << again.status.text();
  EXPECT_EQ(again.stdout_text.find("[Startup] Data dir"), std::string::npos) << again.stdout_text;

  // The running program registers the new clip and the page, told by the event, loads and plays it.
  ASSERT_TRUE(eventually([&] { return program.count("[DirectFile] opening media from second instance second.webm") == 1; },
                         std::chrono::seconds(60)))
      << program.output();
  ASSERT_TRUE(eventually([&] { return program.count("[DirectFile] frontend loadstart") > loads_before; },
                         std::chrono::seconds(60)))
      << program.output();
  ASSERT_TRUE(eventually([&] { return program.count("[DirectFile] frontend playing") > 1; }, std::chrono::seconds(60)))
      << program.output();
  EXPECT_EQ(program.count("[DirectFile] opening startup media"), 1u) << program.output();
  EXPECT_EQ(program.count("[DirectFile] frontend error"), 0u) << program.output();

  auto status = program.stop(SIGTERM);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text();
}

}  // namespace
}  // namespace tessara::app
