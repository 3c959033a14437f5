// The Chromecast direct-play test: its rules at their boundaries over ffprobe's JSON report, and
// the real ffprobe over clips made here.
#include "services/streaming/cast_direct_play.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json.h"
#include "support/test_env.h"
#include "support/tool_fakes.h"

namespace tessara::services {
namespace {

using core::Json;

// A report of a stream that passes every rule, with `change` applied to its first stream.
std::string report(const Json& change, const char* format_name = "mov,mp4,m4a,3gp,3g2,mj2") {
  // Width and height sit exactly on the 1080p limit, and 30000/1001 is about 29.97 fps, so a
  // single changed field is enough to cross a rule.
  Json stream = {{"codec_name", "h264"}, {"profile", "High"},   {"level", 40},
                 {"pix_fmt", "yuv420p"}, {"width", 1920},       {"height", 1080},
                 {"avg_frame_rate", "30000/1001"}};
  for (const auto& [k, v] : change.items()) {
    // A null in the change removes the key, which is how a case expresses a field that ffprobe did
    // not report.
    if (v.is_null()) stream.erase(k);
    else stream[k] = v;
  }
  // Json::array keeps the single stream inside an array, as in ffprobe's own report.
  return Json{{"format", {{"format_name", format_name}}}, {"streams", Json::array({stream})}}.dump();
}

// A return value of nullopt means the clip passes; otherwise the text names the first rule broken.
TEST(CastDirectPlay, VideoRulesAtTheirBoundaries) {
  const std::optional<std::string> pass;
  struct Case {
    std::string json;
    std::optional<std::string> reason;
  };
  // The frame rate limits leave some slack: 61/2 is 30.5 and passes at 1080p, while 31 does not.
  // At 720p, 303/5 is 60.6 and fails. A level that is missing or stored as text skips the level
  // rule, but a width written as 1280.0 counts as missing because it is not an integer. Codec,
  // pixel format and container names ignore case, yet the container name is not trimmed, so " mp4"
  // fails.
  const Case cases[] = {
      {report(Json::object()), pass},
      {report({{"width", 1921}}), "resolution is above 1080p"},
      {report({{"height", 1081}}), "resolution is above 1080p"},
      {report({{"avg_frame_rate", "61/2"}}), pass},  // 30.5
      {report({{"avg_frame_rate", "31/1"}}), "1080p frame rate is above 30 fps"},
      {report({{"avg_frame_rate", "60/0"}}), pass},  // no rate: taken as 30
      {report({{"avg_frame_rate", 60}}), pass},      // not text: no rate rules
      {report({{"height", 720}, {"width", 1280}, {"avg_frame_rate", "60/1"}}), pass},
      {report({{"height", 720}, {"width", 1280}, {"avg_frame_rate", "303/5"}}), "720p frame rate is above 60 fps"},
      {report({{"level", 41}}), pass},
      {report({{"level", 42}}), "H.264 level is above 4.1"},
      {report({{"level", nullptr}}), pass},
      {report({{"level", "51"}}), pass},
      {report({{"profile", "High 10"}}), "H.264 profile is not broadly Chromecast-safe"},
      {report({{"profile", "High 4:2:2"}}), "H.264 profile is not broadly Chromecast-safe"},
      {report({{"profile", "High 4:4:4 Predictive"}}), "H.264 profile is not broadly Chromecast-safe"},
      {report({{"profile", "Main"}}), pass},
      {report({{"profile", "Constrained Baseline"}}), pass},
      {report({{"pix_fmt", nullptr}}), "pixel format is not 8-bit 4:2:0"},
      {report({{"pix_fmt", "yuv420p10le"}}), "pixel format is not 8-bit 4:2:0"},
      {report({{"pix_fmt", "NV12"}}), pass},
      {report({{"codec_name", "H264"}}), pass},
      {report({{"codec_name", "hevc"}}), "video codec is not H.264"},
      {report({{"codec_name", nullptr}}), "video codec is not H.264"},
      {report({{"width", 0}}), "missing video dimensions"},
      {report({{"height", nullptr}}), "missing video dimensions"},
      {report({{"width", 1280.0}}), "missing video dimensions"},
      // The first failing rule speaks.
      {report({{"codec_name", "vp9"}}, "matroska,webm"), "container is not MP4/MOV"},
      {report(Json::object(), "MP4"), pass},
      {report(Json::object(), " mp4"), "container is not MP4/MOV"},
      {R"({"format":{"format_name":"mov,mp4"},"streams":[]})", "no video stream"},
      {R"({"format":{"format_name":"mov,mp4"}})", "no video stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(cast_video_failure(c.json), c.reason) << c.json;
  const auto broken = cast_video_failure("{\"format\":");
  // Stops the test here if there is no reason, since the next lines dereference it.
  ASSERT_TRUE(broken);
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(broken->rfind("ffprobe JSON parse failed: ", 0), 0u) << *broken;
  // The JSON library begins its messages with a bracketed exception id, which must not reach the
  // reason text.
  EXPECT_EQ(broken->find("[json.exception"), std::string::npos) << *broken;
}

TEST(CastDirectPlay, AudioRules) {
  // Empty output means the file has no audio track, and that is acceptable. Surrounding white
  // space and letter case are ignored.
  for (const char* ok : {"", "\n", "aac\n", "AAC\r\n", " mp3 "}) EXPECT_EQ(cast_audio_failure(ok), std::nullopt) << ok;
  // "aac,mp3" is compared as one name and so fails, and a byte that is not valid UTF-8 must give a
  // reason rather than an exception.
  for (const char* bad : {"opus\n", "ac3", "aac,mp3", "\xff"})
    EXPECT_EQ(cast_audio_failure(bad), "audio codec is not AAC/MP3") << bad;
}

TEST(CastDirectPlay, ProbesRealClips) {
  using tessara::testing::run_ffmpeg;
  tessara::testing::TempDir tmp;
  // Makes a 0.2 s test clip and returns its path. The extension in the name decides the container
  // ffmpeg writes.
  const auto clip = [&](const std::string& name, const std::string& size, const std::string& rate,
                        std::vector<std::string> audio) {
    const auto out = tmp.path() / name;
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=" + rate + ":duration=0.2"};
    // The audio arguments bring their own input, so they must come before the output path, which
    // ffmpeg expects after its options.
    args.insert(args.end(), audio.begin(), audio.end());
    // Level 4.1 is the highest one that passes, so the real clips sit on that boundary as well.
    for (const char* a : {"-c:v", "libx264", "-preset", "ultrafast", "-level:v", "4.1", "-pix_fmt", "yuv420p", "-shortest"}) args.push_back(a);
    args.push_back(out.string());
    // EXPECT is needed here because the ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(run_ffmpeg(args)) << name;
    return out;
  };
  const std::vector<std::string> aac = {"-f", "lavfi", "-i", "sine=duration=0.2", "-c:a", "aac"};
  const std::vector<std::string> opus = {"-f", "lavfi", "-i", "sine=duration=0.2", "-c:a", "libopus"};
  const std::chrono::milliseconds limit{30'000};

  EXPECT_EQ(cast_direct_play_failure(clip("full.mp4", "1920x1080", "30000/1001", aac), limit), std::nullopt);
  EXPECT_EQ(cast_direct_play_failure(clip("silent.mov", "1280x720", "60", {}), limit), std::nullopt);
  // 1922 is the next even width above 1920; 4:2:0 video needs even dimensions, so 1921 could not
  // be encoded.
  EXPECT_EQ(cast_direct_play_failure(clip("wide.mp4", "1922x1080", "25", {}), limit), "resolution is above 1080p");
  EXPECT_EQ(cast_direct_play_failure(clip("opus.mp4", "320x240", "25", opus), limit), "audio codec is not AAC/MP3");
  // The codecs are ones that pass elsewhere, leaving the Matroska container as the reason.
  EXPECT_EQ(cast_direct_play_failure(clip("same.mkv", "320x240", "25", aac), limit), "container is not MP4/MOV");
  // Here ffprobe starts and then fails on the missing file, which reads differently from the tool
  // not starting at all, tested below.
  EXPECT_EQ(cast_direct_play_failure(tmp.path() / "absent.mp4", limit), "ffprobe returned an error");

  // A tool that cannot be started.
  tessara::testing::TempDir empty;
  // The search path now holds just an empty directory. This has to come after the probes above,
  // which need the real ffprobe.
  tessara::testing::PathFirst only(empty.path(), true);
  // full.mp4 passed earlier, so the failure can come only from the tool.
  const auto failure = cast_direct_play_failure(tmp.path() / "full.mp4", limit);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->rfind("ffprobe failed: ", 0), 0u) << *failure;
}

}  // namespace
}  // namespace tessara::services
