/*
 * Compares whole ffmpeg command lines from build_ffmpeg_args with expected text, for both the
 * re-encoding and the stream-copy variant. Nothing is run: the probe result, hardware flags and
 * options are plain inputs, so each list depends on its table row alone. The expected lines are
 * put together from shared fragments that follow ffmpeg's argument order, so changing an option in
 * the builder usually means changing one fragment. Two smaller tests cover the resolution names
 * and the log line for audio gain.
 */
#include "services/streaming/transcode_args.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace tessara::services {
namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Rounds each side up to an even number, for example 853 to 854, because yuv420p cannot hold odd
// sizes. It has no leading space since it follows "-vf " or a filter's comma.
const std::string kCpuChain = "pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p";
// n_forced counts the key frames forced so far, so they fall at 0, 2, 4 seconds and so on. That
// matches -hls_time 2, which can cut a segment only at a key frame.
const std::string kKeyframes = " -force_key_frames expr:gte(t,n_forced*2)";
const std::string kAac = " -c:a aac -ar 48000 -ac 2 -b:a 192k";
// A list size of 0 keeps all segments in the playlist, and ffmpeg itself fills in %d.
const std::string kTsTail =
    " -f hls -hls_time 2 -hls_list_size 0 -hls_flags append_list -hls_segment_filename /out/segment_%d.ts "
    "/out/playlist.m3u8";
// g is two seconds of frames at the source rate, rounded down: 60 at 30 fps, 48 at 24 fps, and 59
// at 29.97 fps, where the product is 59.94. An unknown rate gives 60.
std::string x264(int g) {
  return " -c:v libx264 -preset ultrafast -tune zerolatency -g " + std::to_string(g) + " -keyint_min " +
         std::to_string(g);
}
std::string nvenc(int g) {
  return " -c:v h264_nvenc -preset p1 -g " + std::to_string(g) + " -keyint_min " + std::to_string(g);
}

// Width and height keep the MediaProbe defaults; the expected lists do not depend on them.
MediaProbe probe_of(double duration, double fps, bool audio = true) {
  MediaProbe p;
  p.duration = duration;
  p.fps = fps;
  p.has_audio = audio;
  return p;
}

constexpr HwCaps kNoGpu{};
constexpr HwCaps kFullGpu{true, true, true};

// The fields from start to caps stand in the order build_ffmpeg_args takes them after the two
// paths.
struct Case {
  const char* name;
  double start;
  TranscodeOptions options;
  // Adds -r and -fps_mode cfr, but only when a rate is known: the row with an fps of 0 gets
  // neither.
  bool force_cfr;
  MediaProbe probe;
  std::optional<std::uint32_t> interpolate;
  std::optional<double> gain;
  HwCaps caps;
  std::string expected;
};

TEST(TranscodeArgs, EncodeVariantGoldenLists) {
  const Case cases[] = {
      {"plain", 0, {}, true, probe_of(60, 30), {}, {}, kNoGpu,
       "ffmpeg -y -i /in.mkv -vf " + kCpuChain + " -r 30 -fps_mode cfr" + kKeyframes + x264(60) + " -crf 23" + kAac +
           kTsTail},
      {"seek split", 125.5, {}, true, probe_of(300, 30), {}, {}, kNoGpu,
       "ffmpeg -y -ss 123.500 -i /in.mkv -ss 2.000 -vf " + kCpuChain + " -r 30 -fps_mode cfr" + kKeyframes +
           x264(60) + " -crf 23" + kAac + kTsTail},
      {"short seek has no input seek", 1.5, {}, false, probe_of(60, 30), {}, {}, kNoGpu,
       "ffmpeg -y -i /in.mkv -ss 1.500 -vf " + kCpuChain + kKeyframes + x264(60) + " -crf 23" + kAac + kTsTail},
      {"start past the end shows the last second", 100, {}, false, probe_of(60, 30), {}, {}, kNoGpu,
       "ffmpeg -y -ss 57.000 -i /in.mkv -ss 2.000 -vf " + kCpuChain + kKeyframes + x264(60) + " -crf 23" + kAac +
           kTsTail},
      {"negative start seeks nowhere", -3, {}, false, probe_of(60, 30), {}, {}, kNoGpu,
       "ffmpeg -y -i /in.mkv -vf " + kCpuChain + kKeyframes + x264(60) + " -crf 23" + kAac + kTsTail},
      {"rate in its shortest form", 0, {}, true, probe_of(10, 30000.0 / 1001), {}, {}, kNoGpu,
       "ffmpeg -y -i /in.mkv -vf " + kCpuChain + " -r 29.97002997002997 -fps_mode cfr" + kKeyframes + x264(59) +
           " -crf 23" + kAac + kTsTail},
      {"no rate: G 60 and no -r", 0, {}, true, probe_of(10, 0), {}, {}, kNoGpu,
       "ffmpeg -y -i /in.mkv -vf " + kCpuChain + kKeyframes + x264(60) + " -crf 23" + kAac + kTsTail},
      {"interpolation forces the CPU chain but keeps NVENC", 0, {}, true, probe_of(10, 24), 60, {}, kFullGpu,
       "ffmpeg -y -i /in.mkv -vf minterpolate=fps=60:mi_mode=mci:mc_mode=aobmc:me_mode=bidir:vsbmc=1," + kCpuChain +
           " -r 60 -fps_mode cfr" + kKeyframes + nvenc(48) + " -crf 23" + kAac + kTsTail},
      {"interpolation at the source rate keeps the GPU path", 0, {}, true, probe_of(10, 30000.0 / 1001), 30, {},
       kFullGpu,
       "ffmpeg -y -hwaccel cuda -hwaccel_output_format cuda -i /in.mkv -vf scale_cuda=trunc(iw/2)*2:trunc(ih/2)*2 "
       "-r 29.97002997002997 -fps_mode cfr" +
           kKeyframes + nvenc(59) + " -crf 23" + kAac + kTsTail},
      {"GPU scale to a preset width", 0, {"720p", "4M", false}, false, probe_of(10, 30), {}, {}, kFullGpu,
       "ffmpeg -y -hwaccel cuda -hwaccel_output_format cuda -i /in.mkv -vf scale_cuda=1280:-2" + kKeyframes +
           nvenc(60) + " -b:v 4M" + kAac + kTsTail},
      {"2160p scales to 3840", 0, {"2160p", "25M", false}, false, probe_of(10, 30), {}, {}, kNoGpu,
       "ffmpeg -y -i /in.mkv -vf scale=3840:-2:flags=lanczos," + kCpuChain + kKeyframes + x264(60) + " -b:v 25M" +
           kAac + kTsTail},
      {"4k scales to 3840", 0, {"4k", {}, false}, false, probe_of(10, 30), {}, {}, kNoGpu,
       "ffmpeg -y -i /in.mkv -vf scale=3840:-2:flags=lanczos," + kCpuChain + kKeyframes + x264(60) + " -crf 23" +
           kAac + kTsTail},
      {"4K in capitals scales nothing", 0, {"4K", {}, false}, false, probe_of(10, 30), {}, {}, kNoGpu,
       "ffmpeg -y -i /in.mkv -vf " + kCpuChain + kKeyframes + x264(60) + " -crf 23" + kAac + kTsTail},
      {"gain -0.8 is applied", 0, {}, false, probe_of(10, 30), {}, -0.8, kNoGpu,
       "ffmpeg -y -i /in.mkv -vf " + kCpuChain + kKeyframes + x264(60) + " -crf 23" + kAac + " -af volume=-0.8dB" +
           kTsTail},
      {"gain -0.4 is not", 0, {}, false, probe_of(10, 30), {}, -0.4, kNoGpu,
       "ffmpeg -y -i /in.mkv -vf " + kCpuChain + kKeyframes + x264(60) + " -crf 23" + kAac + kTsTail},
      {"no audio: -an and no gain", 0, {}, false, probe_of(10, 30, false), {}, -6, kNoGpu,
       "ffmpeg -y -i /in.mkv -vf " + kCpuChain + kKeyframes + x264(60) + " -crf 23 -an" + kTsTail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(joined(build_ffmpeg_args("/in.mkv", "/out", c.start, c.options, c.force_cfr, c.probe, c.interpolate,
                                       c.gain, c.caps)),
              c.expected);
  }
}

// Copying streams allows no exact output seek, so the start is one input seek, held to one second
// before the end: 500 in a 60 s file becomes 59.
TEST(TranscodeArgs, RemuxVariantGoldenLists) {
  // The question mark in 0:a:0? makes the audio track optional, so a silent file still remuxes.
  const std::string tail =
      " -i /in.mkv -map 0:v:0 -map 0:a:0? -c copy -bsf:v hevc_mp4toannexb -tag:v hvc1 -avoid_negative_ts make_zero "
      "-f hls -hls_segment_type fmp4 -hls_time 2 -hls_list_size 0 -hls_flags append_list+independent_segments "
      "-hls_fmp4_init_filename init.mp4 -hls_segment_filename /out/segment_%d.m4s /out/playlist.m3u8";
  struct RemuxCase {
    double start, duration;
    std::string expected;
  } cases[] = {
      {0, 60, "ffmpeg -y" + tail},
      {-5, 60, "ffmpeg -y" + tail},
      {12.25, 60, "ffmpeg -y -ss 12.250" + tail},
      {500, 60, "ffmpeg -y -ss 59.000" + tail},
      {7, 0, "ffmpeg -y -ss 7.000" + tail},  // unknown length: the start as asked
  };
  // Resolution, bitrate, interpolation, gain and hardware play no part in a remux.
  TranscodeOptions remux{"720p", "4M", true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    // Interpolation, gain and GPU flags are all set to values that would change an encode, which
    // proves that the remux branch ignores them.
    EXPECT_EQ(joined(build_ffmpeg_args("/in.mkv", "/out", c.start, remux, true, probe_of(c.duration, 24), 60, -6,
                                       kFullGpu)),
              c.expected);
  }
}

// Names match exactly and in lower case, and "4k" is a second name for 2160p. An unknown or empty
// name gives no size, which leaves the picture unscaled.
TEST(TranscodeArgs, ResolutionTableIsExact) {
  EXPECT_EQ(resolution_size("480p"), (std::pair<std::uint32_t, std::uint32_t>{854, 480}));
  EXPECT_EQ(resolution_size("1440p"), (std::pair<std::uint32_t, std::uint32_t>{2560, 1440}));
  EXPECT_EQ(resolution_size("2160p"), resolution_size("4k"));
  EXPECT_FALSE(resolution_size("4K"));
  EXPECT_FALSE(resolution_size("1080P"));
  EXPECT_FALSE(resolution_size(""));
}

TEST(TranscodeArgs, AppliedGainIsLoggedOncePerList) {
  core::log::Capture cap;
  // The probe has audio by default, which the gain needs: without a track it would be dropped.
  build_ffmpeg_args("/in", "/out", 0, {}, true, probe_of(10, 30), {}, -2.5, kNoGpu);
  build_ffmpeg_args("/in", "/out", 0, {}, true, probe_of(10, 30), {}, -0.4, kNoGpu);
  EXPECT_EQ(cap.count("[Transcode] Audio peak attenuation: -2.5 dB"), 1u);
  // The shorter text would match a line from either call, so a count of one shows that the -0.4 dB
  // build logged nothing.
  EXPECT_EQ(cap.count("Audio peak attenuation"), 1u);
}

}  // namespace
}  // namespace tessara::services
