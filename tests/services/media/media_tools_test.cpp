#include "services/media/media_tools.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "support/tool_fakes.h"

namespace tessara::services {
namespace {

using tessara::testing::PathFirst;
using tessara::testing::read_file;
using tessara::testing::TempDir;
using tessara::testing::write_file;
using tessara::testing::write_script;
namespace fs = std::filesystem;

TEST(MediaTools, CandidatesInOrderWithExeSuffix) {
  TempDir tools, program;
  const ToolFolders both{tools.path(), program.path()};
  EXPECT_EQ(resolve_tool_path("ffmpeg", ToolFolders{}), fs::path("ffmpeg"));
  EXPECT_EQ(resolve_tool_path("ffmpeg", both), fs::path("ffmpeg"));

  // A bare "ffmpeg" is no candidate: the suffix is added on every platform.
  write_file(program / "ffmpeg", "x");
  EXPECT_EQ(resolve_tool_path("ffmpeg", both), fs::path("ffmpeg"));

  write_file(program / "ffmpeg.exe", "x");
  EXPECT_EQ(resolve_tool_path("ffmpeg", both), program / "ffmpeg.exe");
  // A folder with the name is passed over.
  fs::create_directories(tools / "ffmpeg.exe");
  EXPECT_EQ(resolve_tool_path("ffmpeg", both), program / "ffmpeg.exe");
  fs::remove(tools / "ffmpeg.exe");
  // A link to a file counts as a file.
  fs::create_symlink(program / "ffmpeg.exe", tools / "ffmpeg.exe");
  EXPECT_EQ(resolve_tool_path("ffmpeg", both), tools / "ffmpeg.exe");
  write_file(tools / "bin" / "ffmpeg.exe", "x");
  EXPECT_EQ(resolve_tool_path("ffmpeg", both), tools / "bin" / "ffmpeg.exe");
  // A dangling link does not count.
  fs::remove(tools / "bin" / "ffmpeg.exe");
  fs::create_symlink(tools / "nowhere", tools / "bin" / "ffmpeg.exe");
  EXPECT_EQ(resolve_tool_path("ffmpeg", both), tools / "ffmpeg.exe");
  EXPECT_EQ(resolve_tool_path("ffprobe", both), fs::path("ffprobe"));
}

TEST(MediaTools, ToolsFolderIsSetOnceAndBareNamesRunFromPath) {
  // The folder is recorded once per process, so it must outlive the test for a repeated run.
  static const TempDir tools;
  TempDir other;
  if (!tools_folder()) {
    EXPECT_EQ(resolve_tool_path("ffprobe"), fs::path("ffprobe"));
    auto r = run_media_tool("ffprobe", {"-version"}, kFfprobeTimeout);
    EXPECT_TRUE(r.success());
    EXPECT_NE(r.stdout_text.find("ffprobe version"), std::string::npos);
  }
  set_tools_folder(tools.path());
  set_tools_folder(other.path());
  ASSERT_EQ(tools_folder(), tools.path());
  write_script(tools / "bin" / "ffprobe.exe", "echo from-tools-bin\n");
  EXPECT_EQ(resolve_tool_path("ffprobe"), tools / "bin" / "ffprobe.exe");
  EXPECT_EQ(run_media_tool("ffprobe", {}, kFfprobeTimeout).stdout_text, "from-tools-bin\n");
  fs::remove(tools / "bin" / "ffprobe.exe");
  EXPECT_EQ(resolve_tool_path("ffprobe"), fs::path("ffprobe"));  // looked at afresh every time
}

TEST(MediaTools, ProgramFolderIsTheExecutablesFolder) {
  auto folder = program_folder();
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(fs::exists(*folder / "tests_services"));
}

TEST(MediaTools, AvailabilityIsDecidedOnceByVersionExitCode) {
  TempDir fakes;
  const auto log = fakes / "calls.log";
  write_script(fakes / "ffmpeg", "echo \"$@\" >> '" + log.string() + "'\nexit 1\n");
  PathFirst path(fakes.path());
  EXPECT_FALSE(ffmpeg_available());
  // Repaired meanwhile: still unavailable for the rest of the run.
  write_script(fakes / "ffmpeg", "echo \"$@\" >> '" + log.string() + "'\nexit 0\n");
  EXPECT_FALSE(ffmpeg_available());
  EXPECT_EQ(read_file(log), "-version\n");
  // The real ffprobe is still found behind the fake folder.
  EXPECT_TRUE(ffprobe_available());

  testing::reset_tool_availability();
  EXPECT_TRUE(ffmpeg_available());
  EXPECT_EQ(read_file(log), "-version\n-version\n");
}

TEST(MediaTools, RunMediaToolKillsAToolThatHangs) {
  TempDir fakes;
  write_script(fakes / "ffprobe", "exec sleep 300\n");
  PathFirst path(fakes.path());
  auto r = run_media_tool("ffprobe", {"-version"}, std::chrono::milliseconds(200));
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.success());
}

TEST(MediaTools, DurationText) {
  EXPECT_EQ(duration_text(std::chrono::milliseconds(30'000)), "30s");
  EXPECT_EQ(duration_text(std::chrono::milliseconds(250)), "250ms");
}

}  // namespace
}  // namespace tessara::services
