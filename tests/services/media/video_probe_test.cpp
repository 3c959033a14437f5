/*
 * Checks the two ffprobe wrappers and the parsers behind them at three levels. Real clips made by
 * ffmpeg show that the probes work with the installed tools. Shell scripts named ffprobe, placed
 * in front of the search path, then pin the argument lists, the time limit and the handling of
 * failures. Last, tables of report texts go straight to the parsers with no process started. The
 * info probe answers only with a value or nothing and remembers whether the tool is available,
 * while the stream probe tries each time and explains a failure in its error text.
 */
#include "services/media/video_probe.h"

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "support/tool_fakes.h"

namespace tessara::services {
namespace {

using namespace std::chrono_literals;
using tessara::testing::PathFirst;
using tessara::testing::read_file;
using tessara::testing::cached_ffmpeg;
using tessara::testing::TempDir;
using tessara::testing::write_file;
using tessara::testing::write_script;

// Clips made once for the whole suite.
class RealClips : public ::testing::Test {
 protected:
  // The outcome is kept in ok_ and asserted in SetUp, so each test reports a failed fixture
  // itself. If the first clip cannot be made, the && skips the second.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ok_ = cached_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30000/1001:duration=2", "-pix_fmt", "yuv420p"},
                        dir_->path() / "clip.mp4") &&
          cached_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1"}, dir_->path() / "audio.mp4");
  }
  static void TearDownTestSuite() { delete dir_; }
  // Availability outlives a single probe, so it is reset here to keep an earlier result from
  // deciding whether these tests reach the real tool.
  void SetUp() override {
    ASSERT_TRUE(ok_) << "ffmpeg could not make the fixtures";
    testing::reset_tool_availability();
  }
  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite and shared by the
  // tests between.
  static inline TempDir* dir_ = nullptr;
  static inline bool ok_ = false;
};

TEST_F(RealClips, ProbesAVideo) {
  auto info = probe_video_info(dir_->path() / "clip.mp4");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->width, 320u);
  EXPECT_EQ(info->height, 240u);
  // A tolerance is needed because whole frames cannot fill exactly two seconds at this rate: 60
  // frames last 60 * 1001 / 30000 = 2.002 s.
  EXPECT_NEAR(info->duration, 2.0, 0.1);

  auto stream = probe_video_stream(dir_->path() / "clip.mp4");
  ASSERT_TRUE(stream.info.has_value()) << stream.error;
  EXPECT_EQ(stream.info->width, 320u);
  EXPECT_EQ(stream.info->height, 240u);
  ASSERT_TRUE(stream.info->frame_rate.has_value());
  EXPECT_NEAR(*stream.info->frame_rate, 29.97002997, 1e-6);
}

TEST_F(RealClips, AudioOnlyHasNoVideoStream) {
  EXPECT_FALSE(probe_video_info(dir_->path() / "audio.mp4").has_value());
  EXPECT_EQ(probe_video_stream(dir_->path() / "audio.mp4").error, "No video stream found");
}

TEST_F(RealClips, ToolErrorsAreReportedFromStderr) {
  write_file(dir_->path() / "junk.mp4", "this is not a video");
  EXPECT_FALSE(probe_video_info(dir_->path() / "junk.mp4").has_value());
  auto r = probe_video_stream(dir_->path() / "junk.mp4");
  EXPECT_FALSE(r.info.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest is the
  // tool's own wording, of which only the file name is checked.
  EXPECT_EQ(r.error.rfind("ffprobe error: ", 0), 0u) << r.error;
  EXPECT_NE(r.error.find("junk.mp4"), std::string::npos) << r.error;
  EXPECT_NE(r.error.back(), '\n');
}

TEST(VideoProbe, FakeToolCasesAndArguments) {
  TempDir fakes;
  // The script overwrites this log with one argument per line, so it holds just the latest probe.
  // The -version call exits before writing and never shows up here.
  const auto args_log = fakes / "args.log";
  // -version answers for the availability check; a probe prints the report given in REPORT.
  write_script(fakes / "ffprobe",
               "[ \"$1\" = -version ] && exit 0\n"
               "printf '%s\\n' \"$@\" > '" + args_log.string() + "'\n"
               "cat \"$(dirname \"$0\")/report.json\"\n");
  PathFirst path(fakes.path());

  write_file(fakes / "report.json",
             R"({"streams":[{"width":640,"height":360,"r_frame_rate":"0/0","avg_frame_rate":"25/1"}],)"
             R"("format":{"duration":"12.345000"}})");
  // The space in the path shows that it reaches the tool as one argument: split by a shell, it
  // would fill two lines of the log.
  auto stream = probe_video_stream("/media/in put.mkv");
  ASSERT_TRUE(stream.info.has_value()) << stream.error;
  EXPECT_EQ(stream.info->width, 640u);
  EXPECT_FALSE(stream.info->frame_rate.has_value());  // the first rate text present is used
  EXPECT_EQ(read_file(args_log),
            "-v\nerror\n-select_streams\nv:0\n-show_entries\nstream=width,height,r_frame_rate,avg_frame_rate\n"
            "-of\njson\n/media/in put.mkv\n");

  // The same report serves this probe too, but the log must now show a request for the duration
  // and none for the frame rates.
  auto info = probe_video_info("/media/in put.mkv");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->duration, 12.345);
  EXPECT_EQ(read_file(args_log),
            "-v\nerror\n-select_streams\nv:0\n-show_entries\nformat=duration:stream=width,height\n-of\njson\n"
            "/media/in put.mkv\n");
}

TEST(VideoProbe, AHangingProbeIsKilledAtTheLimit) {
  TempDir fakes;
  // With exec, sleep takes over the shell's process, so killing that process ends the sleep as
  // well. The -version answer lets the info probe get past its availability check and reach the
  // hang.
  write_script(fakes / "ffprobe", "[ \"$1\" = -version ] && exit 0\nexec sleep 300\n");
  PathFirst path(fakes.path());
  EXPECT_FALSE(probe_video_info("/x.mp4", 200ms).has_value());
  auto r = probe_video_stream("/x.mp4", 200ms);
  EXPECT_EQ(r.error, "ffprobe error: timed out after 200ms");
}

TEST(VideoProbe, MissingToolIsCheckedOnceForInfoButEveryTimeForStream) {
  TempDir empty;
  // With nothing but an empty folder to search, starting ffprobe fails with ENOENT, the "os error
  // 2" expected below.
  PathFirst path(empty.path(), /*only=*/true);
  EXPECT_FALSE(probe_video_info("/x.mp4").has_value());
  EXPECT_FALSE(ffprobe_available());
  EXPECT_EQ(probe_video_stream("/x.mp4").error, "Failed to run ffprobe: No such file or directory (os error 2)");
}

TEST(VideoProbe, UnavailableToolIsNotStartedAgain) {
  TempDir fakes;
  // The script appends here, so each start leaves one line with its first argument.
  const auto log = fakes / "calls.log";
  write_script(fakes / "ffprobe", "echo \"$1\" >> '" + log.string() + "'\nexit 1\n");
  PathFirst path(fakes.path());
  EXPECT_FALSE(probe_video_info("/x.mp4").has_value());
  EXPECT_FALSE(probe_video_info("/x.mp4").has_value());
  // Two probes but one line: the failed -version check is remembered, and neither call goes on to
  // a real probe.
  EXPECT_EQ(read_file(log), "-version\n");
  // The stream probe does not consult the flag.
  auto r = probe_video_stream("/x.mp4");
  // The script exits with 1 and prints nothing to standard error, so nothing follows the prefix.
  EXPECT_EQ(r.error, "ffprobe error: ");
  EXPECT_EQ(read_file(log), "-version\n-v\n");
}

TEST(VideoProbe, ReadsTheInfoReport) {
  struct Case {
    const char* report;
    // Empty means the whole report must be rejected.
    std::optional<std::uint32_t> width;
  };
  // Types are strict: 64.0 is no integer and a duration must be text. 9223372036854775808 is 2^63,
  // one past the signed 64-bit range, and is refused, while 4294967297 is 2^32 + 1 and wraps to 1.
  const Case cases[] = {
      {R"({"streams":[{"width":64,"height":48}],"format":{"duration":"1.5"}})", 64},
      {R"({"streams":[],"format":{"duration":"1.5"}})", std::nullopt},
      {R"({"streams":[{"width":64,"height":48}],"format":{}})", std::nullopt},  // no duration
      {R"({"streams":[{"width":64,"height":48}]})", std::nullopt},
      {R"({"streams":[{"width":64.0,"height":48}],"format":{"duration":"1"}})", std::nullopt},
      {R"({"streams":[{"width":64,"height":48}],"format":{"duration":1.5}})", std::nullopt},
      {R"({"streams":[{"width":64,"height":48}],"format":{"duration":"N/A"}})", std::nullopt},
      {R"({"streams":[{"width":9223372036854775808,"height":48}],"format":{"duration":"1"}})", std::nullopt},
      {R"({"streams":[{"width":4294967297,"height":48}],"format":{"duration":"1"}})", 1},  // narrowed to 32 bits
      {"not json", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto info = video_info_from_report(c.report);
    EXPECT_EQ(info ? std::optional<std::uint32_t>(info->width) : std::nullopt, c.width) << c.report;
  }
}

TEST(VideoProbe, ReadsTheStreamReport) {
  struct Case {
    const char* report;
    // An empty text marks a report that must parse; the rate is compared only then.
    std::string error;
    std::optional<double> rate;
  };
  // A rate that is not text is passed over, so 5 gives way to "25/1", and a report without rates
  // still succeeds. Negative or fractional sizes count as missing.
  const Case cases[] = {
      {R"({"streams":[{"width":1,"height":2,"avg_frame_rate":"24000/1001"}]})", "", 24000.0 / 1001.0},
      {R"({"streams":[{"width":1,"height":2,"r_frame_rate":5,"avg_frame_rate":"25/1"}]})", "", 25.0},
      {R"({"streams":[{"width":1,"height":2}]})", "", std::nullopt},
      {R"({"streams":[]})", "No video stream found", std::nullopt},
      {R"({"streams":{}})", "No video stream found", std::nullopt},
      {R"({})", "No video stream found", std::nullopt},
      {R"([1])", "No video stream found", std::nullopt},
      {R"({"streams":[{"height":2}]})", "Missing width in ffprobe output", std::nullopt},
      {R"({"streams":[{"width":-1,"height":2}]})", "Missing width in ffprobe output", std::nullopt},
      {R"({"streams":[{"width":1,"height":2.5}]})", "Missing height in ffprobe output", std::nullopt},
      {R"({"streams":[7]})", "Missing width in ffprobe output", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    auto r = stream_info_from_report(c.report);
    EXPECT_EQ(r.error, c.error);
    if (c.error.empty()) {
      ASSERT_TRUE(r.info.has_value());
      EXPECT_EQ(r.info->frame_rate, c.rate);
    }
  }
  auto bad = stream_info_from_report("{oops");
  EXPECT_EQ(bad.error.rfind("Failed to parse ffprobe output: ", 0), 0u);
  // Some parser detail must follow the prefix, but its wording is left open.
  EXPECT_GT(bad.error.size(), std::string("Failed to parse ffprobe output: ").size());
}

TEST(VideoProbe, FrameRateTexts) {
  // The whole text must parse, so a leading space or a third part is refused. The denominator must
  // be above zero, yet a negative numerator passes: "-30/1" gives -30.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"30000/1001", 30000.0 / 1001.0}, {"25/1", 25.0}, {"25", 25.0},     {"0/0", std::nullopt},
      {"30/0", std::nullopt},           {"-30/1", -30.0}, {"abc", std::nullopt}, {"1/-1", std::nullopt},
      {"x/1", std::nullopt},            {" 25", std::nullopt}, {"25/1/2", std::nullopt}, {"-5", -5.0},
      {"1/nan", std::nullopt},
  };
  for (const auto& [text, rate] : cases) EXPECT_EQ(parse_frame_rate(text), rate) << text;
}

}  // namespace
}  // namespace tessara::services
