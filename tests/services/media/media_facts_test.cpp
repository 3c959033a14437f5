/*
 * Checks how an ffprobe report is turned into JSON facts about a video, and how a dimensions
 * lookup chooses between probing a video and reading an image header. Parsing is tested on literal
 * reports. The process handling is tested with a shell script named ffprobe placed first on the
 * search path, and the whole chain with the real tools on small generated clips. Failures are
 * expected as JSON with success false and an error text, not as exceptions.
 */
#include "services/media/media_facts.h"

#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "support/image_fixtures.h"
#include "support/test_env.h"
#include "support/tool_fakes.h"

namespace tessara::services {
namespace {

using namespace std::chrono_literals;
using core::Json;
using tessara::testing::PathFirst;
using tessara::testing::read_file;
using tessara::testing::cached_ffmpeg;
using tessara::testing::TempDir;
using tessara::testing::write_file;
using tessara::testing::write_script;

TEST(MediaFacts, FrameRateText) {
  struct Case {
    const char* text;
    double rate;
  };
  // Malformed parts and a zero denominator give 0, not NaN or an error. Both parts may be
  // fractions, so "2.5/0.5" is 5, while "1/2/3" counts as 1.
  const Case cases[] = {
      {"30000/1001", 30000.0 / 1001}, {"60/1", 60}, {"0/0", 0}, {"25", 25},  {"x/2", 0},
      {"30/x", 30},                   {"", 0},      {"abc", 0}, {"1/2/3", 1}, {"2.5/0.5", 5},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(frame_rate_or_zero(c.text), c.rate) << c.text;
}

TEST(MediaFacts, VariableFrameRateVerdict) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double r, avg;
    bool vfr;
  };
  // Two limits apply: 60, 120 and 1000 count as variable above 1.5 times the average, other rates
  // above 2 times. So 48/30 = 1.6 is not variable, but 60/39 = 1.54 is. Zero, negative and NaN
  // rates give false, even -60/-20, whose ratio is 3.
  const Case cases[] = {
      {60, 30000.0 / 1001, true},  // ratio above 2
      {60, 40, false},             // exactly 1.5
      {60, 39, true},
      {48, 30, false},  // not a container rate, ratio below 2
      {48, 23, true},   // any rate more than twice its average
      {120.9, 80, true},  // truncated to 120
      {1000, 700, false},
      {1000, 600, true},
      {30, 30, false},
      {0, 30, false},
      {60, 0, false},
      {-60, -20, false},
      {nan, 30, false},
      {60, nan, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_variable_frame_rate(c.r, c.avg), c.vfr) << c.r << " / " << c.avg;
}

TEST(MediaFacts, ReadsTheDetailsReport) {
  Json full = video_details_from_report(
      R"({"streams":[{"codec_name":"h264","width":1920,"height":1080,"duration":"12.500000","pix_fmt":"yuv420p",)"
      R"("r_frame_rate":"60/1","avg_frame_rate":"30000/1001"}]})");
  // 30000/1001 is about 29.97003 and is rounded to two decimals, while the rate texts pass through
  // unchanged. The ratio 60/29.97 is just above 2, hence is_vfr.
  EXPECT_EQ(full, Json::parse(R"({"success":true,"codec":"h264","width":1920,"height":1080,"duration":12.5,)"
                              R"("pix_fmt":"yuv420p","is_vfr":true,"r_frame_rate":"60/1",)"
                              R"("avg_frame_rate":"30000/1001","r_fps":60.0,"avg_fps":29.97})"));

  // Whatever is missing or mistyped takes its stated default.
  Json sparse = video_details_from_report(R"({"streams":[{"width":-4,"height":2.5,"duration":"N/A","codec_name":7}]})");
  // A negative or fractional size becomes 0 and a codec that is not text becomes empty. An
  // unreadable duration becomes null, which keeps it apart from a real length of 0.
  EXPECT_EQ(sparse, Json::parse(R"({"success":true,"codec":"","width":0,"height":0,"duration":null,"pix_fmt":"",)"
                                R"("is_vfr":false,"r_frame_rate":"0/1","avg_frame_rate":"0/1","r_fps":0.0,"avg_fps":0.0})"));

  struct Case {
    const char* stream;  // the first stream of the report
    const char* key;
    Json expected;
  };
  // JSON has no infinity, so such values turn into null. 0.125 is exact in binary and therefore a
  // true tie: it must give 0.13, where rounding to even would give 0.12. The width 4294967296 is
  // 2^32 and shows that sizes are not cut to 32 bits.
  const Case fields[] = {
      {R"({"duration":"inf"})", "duration", nullptr},
      {R"({"duration":12})", "duration", nullptr},  // not a text
      {R"({"duration":"1e3"})", "duration", 1000.0},
      {R"({"r_frame_rate":"1/0"})", "r_fps", 0.0},  // a zero denominator counts 0
      {R"({"avg_frame_rate":"inf/1"})", "avg_fps", nullptr},
      {R"({"avg_frame_rate":"0.125/1"})", "avg_fps", 0.13},  // halves go away from zero
      {R"({"avg_frame_rate":"-0.125/1"})", "avg_fps", -0.13},
      {R"({"width":4294967296})", "width", 4294967296u},
  };
  for (const auto& c : fields) {
    Json out = video_details_from_report(std::string(R"({"streams":[)") + c.stream + "]}");
    EXPECT_EQ(out[c.key], c.expected) << c.stream;
  }

  // Valid JSON of an unexpected shape counts as having no video stream; just text that is not JSON
  // gives the parse error below.
  for (const char* none : {R"({"streams":[]})", R"({"streams":{}})", R"({})", "[1]"})
    EXPECT_EQ(video_details_from_report(none), Json::parse(R"({"success":false,"error":"No video stream found"})"))
        << none;
  Json bad = video_details_from_report("not json");
  EXPECT_EQ(bad["success"], false);
  // The rest of the message comes from the JSON parser, so the fixed prefix is all that is
  // compared.
  EXPECT_EQ(bad["error"].get<std::string>().rfind("Failed to parse ffprobe output: ", 0), 0u) << bad;
}

TEST(MediaFacts, DetailsProbeWithAFakeTool) {
  TempDir fakes;
  const auto args_log = fakes / "args.log";
  // The script logs one argument per line and picks its behaviour from the ninth, which is the
  // media path. The exec replaces the shell with sleep, so ending that process on a timeout leaves
  // no child behind.
  write_script(fakes / "ffprobe",
               "printf '%s\\n' \"$@\" > '" + args_log.string() + "'\n"
               "case \"$(basename \"$9\")\" in\n"
               "  hang*) exec sleep 300 ;;\n"
               "  bad*) printf '  broken \\377 input \\n' >&2; exit 1 ;;\n"
               "esac\n"
               "echo '{\"streams\":[{\"codec_name\":\"vp9\",\"width\":8,\"height\":6}]}'\n");
  PathFirst path(fakes.path());
  // The files must exist, because a missing one is reported before the tool is started.
  for (const char* name : {"in put.mkv", "hang.mkv", "bad.mkv"}) write_file(fakes / name, "x");

  Json ok = probe_video_details(fakes / "in put.mkv");
  EXPECT_EQ(ok["codec"], "vp9");
  // The path with a space fills a single line, so it was passed as one argument and not split by a
  // shell.
  EXPECT_EQ(read_file(args_log),
            "-v\nerror\n-select_streams\nv:0\n-show_entries\n"
            "stream=codec_name,width,height,duration,pix_fmt,r_frame_rate,avg_frame_rate\n-of\njson\n" +
                (fakes / "in put.mkv").string() + "\n");

  // The tool's error output is trimmed, and the byte 0xFF, which is invalid in UTF-8, is replaced
  // by U+FFFD so that the text can be stored as JSON.
  EXPECT_EQ(probe_video_details(fakes / "bad.mkv")["error"], "ffprobe error: broken \xEF\xBF\xBD input");
  EXPECT_EQ(probe_video_details(fakes / "hang.mkv", 200ms)["error"], "ffprobe error: timed out after 200ms");

  // Emptied so that the earlier run's arguments cannot hide whether the tool was started for the
  // missing file.
  write_file(args_log, "");
  EXPECT_EQ(probe_video_details(fakes / "gone.mkv"), Json::parse(R"({"success":false,"error":"File not found"})"));
  EXPECT_EQ(read_file(args_log), "");  // nothing ran

  TempDir empty;
  // Here the search path holds just an empty folder, so an ffprobe installed on the machine cannot
  // be found either.
  PathFirst none(empty.path(), /*only=*/true);
  EXPECT_EQ(probe_video_details(fakes / "in put.mkv")["error"],
            "Failed to run ffprobe: No such file or directory (os error 2)");
}

TEST(MediaFacts, DimensionsExtensionRule) {
  struct Case {
    const char* name;
    bool video;
  };
  // What counts is the text after the last dot of the file name, in either case. A name that
  // merely starts with a dot has no extension, and a folder's extension does not count.
  const Case cases[] = {
      {"clip.MKV", true}, {"clip.ts", true},    {"a.b.3gp", true}, {"clip.OGV", true}, {"clip.webp", false},
      {"notes.txt", false}, {".mp4", false},     {"mp4", false},    {"clip.", false},   {"dir.mp4/x", false},
      {"clip.mts", false},  {"clip.mp4.jpg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_dimensions_video(c.name), c.video) << c.name;
}

TEST(MediaFacts, DimensionsWithAFakeProbe) {
  TempDir fakes;
  // Chooses the report by the file name in the ninth argument, as the script in the details test
  // does.
  write_script(fakes / "ffprobe",
               "case \"$(basename \"$9\")\" in\n"
               "  norate*) echo '{\"streams\":[{\"width\":640,\"height\":360,\"r_frame_rate\":\"0/0\"}]}' ;;\n"
               "  audio*) echo '{\"streams\":[]}' ;;\n"
               "  *) echo '{\"streams\":[{\"width\":640,\"height\":360,\"r_frame_rate\":\"24000/1001\"}]}' ;;\n"
               "esac\n");
  PathFirst path(fakes.path());
  for (const char* name : {"norate.mp4", "audio.webm", "rate.MOV"}) write_file(fakes / name, "x");
  // A rate of 0/0 leaves fps out altogether; comparing the whole object proves that no such key is
  // present.
  EXPECT_EQ(read_file_dimensions(fakes / "norate.mp4"), Json::parse(R"({"success":true,"width":640,"height":360})"));
  Json rate = read_file_dimensions(fakes / "rate.MOV");
  // 24000/1001 is 23.976 to three decimals. The upper-case MOV must also take the video route.
  EXPECT_NEAR(rate["fps"].get<double>(), 23.976, 1e-3);
  EXPECT_EQ(read_file_dimensions(fakes / "audio.webm"),
            Json::parse(R"({"success":false,"error":"No video stream found"})"));
  EXPECT_EQ(read_file_dimensions(fakes / "gone.mp4"), Json::parse(R"({"success":false,"error":"File not found"})"));
}

// Clips made once for the whole suite with the real ffmpeg.
class MediaFactsClips : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const auto d = dir_->path();
    // The chain stops at the first clip that cannot be made, and the result is kept for SetUp to
    // report.
    ok_ = cached_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=60:duration=1", "-c:v", "libx264",
                         "-pix_fmt", "yuv420p"},
                        d / "clip60.mp4") &&
          cached_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-c:v", "libx264",
                         "-pix_fmt", "yuv420p", "-f", "matroska"},
                        d / "clip.MKV") &&
          cached_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=176x144:rate=30:duration=1", "-f", "mpegts"}, d / "clip.ts") &&
          cached_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1"}, d / "audio.m4a");
    if (ok_) {
      tessara::testing::write_solid(d / "clip.webp", 37, 21);
      write_file(d / "notes.txt", "hello");
    }
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so missing clips give this
    // message and not a row of misleading mismatches.
    ASSERT_TRUE(ok_) << "ffmpeg could not make the fixtures";
    testing::reset_tool_availability();
  }
  // Static, because gtest builds a new fixture object per test while the clips are shared;
  // TearDownTestSuite deletes the folder after the last one.
  static inline TempDir* dir_ = nullptr;
  static inline bool ok_ = false;
};

TEST_F(MediaFactsClips, VideoDetails) {
  Json h264 = probe_video_details(dir_->path() / "clip60.mp4");
  ASSERT_EQ(h264["success"], true) << h264;
  EXPECT_EQ(h264["codec"], "h264");
  EXPECT_EQ(h264["width"], 320);
  EXPECT_EQ(h264["height"], 240);
  EXPECT_EQ(h264["pix_fmt"], "yuv420p");
  EXPECT_EQ(h264["r_fps"], 60.0);
  EXPECT_EQ(h264["is_vfr"], false);
  // Just the type is checked, since the exact length may depend on how the clip was encoded and
  // stored.
  EXPECT_TRUE(h264["duration"].is_number()) << h264;

  Json mkv = probe_video_details(dir_->path() / "clip.MKV");
  ASSERT_EQ(mkv["success"], true) << mkv;
  EXPECT_TRUE(mkv["duration"].is_null()) << mkv;  // Matroska keeps no per-stream duration

  // The file is valid media, but the probe selects video streams and finds none, so this is an
  // answer and not a tool failure.
  EXPECT_EQ(probe_video_details(dir_->path() / "audio.m4a"),
            Json::parse(R"({"success":false,"error":"No video stream found"})"));
}

TEST_F(MediaFactsClips, Dimensions) {
  Json mkv = read_file_dimensions(dir_->path() / "clip.MKV");
  EXPECT_EQ(mkv["width"], 160);
  EXPECT_EQ(mkv["height"], 120);
  EXPECT_EQ(mkv["fps"], 25.0);
  Json ts = read_file_dimensions(dir_->path() / "clip.ts");
  EXPECT_EQ(ts["width"], 176);
  EXPECT_EQ(ts["fps"], 30.0);
  // An image takes the header route and its result has no fps key, which the comparison of the
  // whole object confirms.
  EXPECT_EQ(read_file_dimensions(dir_->path() / "clip.webp"), Json::parse(R"({"success":true,"width":37,"height":21})"));

  // The extension is not a video one, so the text file is handed to the image reader and fails
  // there.
  Json txt = read_file_dimensions(dir_->path() / "notes.txt");
  EXPECT_EQ(txt["success"], false);
  const std::string error = txt["error"];
  EXPECT_EQ(error.rfind("Failed to read image dimensions: ", 0), 0u) << error;
  // Something must follow the prefix, so the reader's reason was not lost.
  EXPECT_GT(error.size(), std::string("Failed to read image dimensions: ").size());

  // An image whose header is damaged reports the reader's message.
  write_file(dir_->path() / "broken.png", "\x89PNG\r\n\x1a\n garbage");
  Json broken = read_file_dimensions(dir_->path() / "broken.png");
  EXPECT_EQ(broken["success"], false);
  EXPECT_EQ(broken["error"].get<std::string>().rfind("Failed to read image dimensions: ", 0), 0u) << broken;
}

}  // namespace
}  // namespace tessara::services
