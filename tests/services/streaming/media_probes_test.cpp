#include "services/streaming/media_probes.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/log.h"
#include "support/test_env.h"
#include "support/tool_fakes.h"

namespace tessara::services {
namespace {

using tessara::testing::PathFirst;
using tessara::testing::read_file;
using tessara::testing::TempDir;
using tessara::testing::write_script;

TEST(MediaProbes, VideoStreamLineParsing) {
  struct Case {
    const char* line;
    std::uint32_t width, height;
    double duration, fps;
  } cases[] = {
      {"1920,1080,12.5,30000/1001", 1920, 1080, 12.5, 30000.0 / 1001},
      // ffprobe's own order: the rate before the duration.
      {"320,240,30000/1001,3.003000", 320, 240, 3.003, 30000.0 / 1001},
      {"1280,720,N/A", 1280, 720, 0, 30},
      {"", 1920, 1080, 0, 30},
      {"640,480", 1920, 1080, 0, 30},
      {"640,480,5,0/0", 640, 480, 5, 30},
      {"640,480,5,abc/2", 640, 480, 5, 0},
      {"640,480,5,50/x", 640, 480, 5, 50},
      {"640,480,5,25", 640, 480, 5, 30},
      {"+640,-480,x,60/1", 640, 1080, 0, 60},
      {"99999999999,480,1,1/1", 1920, 480, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    MediaProbe p;
    apply_video_stream_line(p, c.line);
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.height, c.height);
    EXPECT_DOUBLE_EQ(p.duration, c.duration);
    EXPECT_DOUBLE_EQ(p.fps, c.fps);
  }
}

TEST(MediaProbes, GainFromVolumedetect) {
  auto report = [](const char* peak) {
    return std::string("[Parsed_volumedetect_0 @ 0x5] mean_volume: -20.1 dB\n[Parsed_volumedetect_0 @ 0x5] max_volume: ") +
           peak + " dB\n";
  };
  EXPECT_DOUBLE_EQ(*gain_from_volumedetect(report("-1.2")), -2 - -1.2);
  EXPECT_DOUBLE_EQ(*gain_from_volumedetect(report("-1.6")), -2 - -1.6);
  EXPECT_DOUBLE_EQ(*gain_from_volumedetect(report("0.5")), -2.5);
  EXPECT_DOUBLE_EQ(*gain_from_volumedetect(report("0.0")), -2);
  EXPECT_DOUBLE_EQ(*gain_from_volumedetect(report("-5.0")), 0);
  EXPECT_DOUBLE_EQ(*gain_from_volumedetect(report("15.0")), -12);
  EXPECT_FALSE(gain_from_volumedetect(report("-")));
  EXPECT_FALSE(gain_from_volumedetect("no audio here"));
}

// A fake ffprobe that answers each of the three probes from files and records its calls.
struct FakeProbeTools {
  TempDir dir;
  PathFirst path{dir.path()};
  explicit FakeProbeTools(const std::string& video, const std::string& format, const std::string& audio,
                          int code = 0) {
    write_script(dir / "ffprobe",
                 "echo \"$*\" >> '" + (dir / "calls").string() + "'\n"
                 "case \"$*\" in\n"
                 "  *stream=width*) printf '%s\\n' '" + video + "' ;;\n"
                 "  *format=duration*) printf '%s\\n' '" + format + "' ;;\n"
                 "  *codec_type*) printf '%s' '" + audio + "' ;;\n"
                 "esac\nexit " + std::to_string(code) + "\n");
  }
  std::string calls() { return read_file(dir / "calls"); }
};

TEST(MediaProbes, ProbeMediaRunsTheThreeProbes) {
  {
    FakeProbeTools tools("1920,1080,12.5,30000/1001", "99", "audio");
    MediaProbe p = probe_media_blocking("/v/a b.mkv");
    EXPECT_DOUBLE_EQ(p.duration, 12.5);
    EXPECT_TRUE(p.has_audio);
    // The container is asked only when the stream had no duration.
    EXPECT_EQ(tools.calls(),
              "-v error -select_streams v:0 -show_entries stream=width,height,duration,avg_frame_rate -of csv=p=0 "
              "/v/a b.mkv\n"
              "-v error -select_streams a:0 -show_entries stream=codec_type -of csv=p=0 /v/a b.mkv\n");
  }
  {
    FakeProbeTools tools("1280,720,N/A", "42.5", "");
    MediaProbe p = probe_media_blocking("/v/b.mkv");
    EXPECT_EQ(p.width, 1280u);
    EXPECT_DOUBLE_EQ(p.duration, 42.5);
    EXPECT_DOUBLE_EQ(p.fps, 30);
    EXPECT_FALSE(p.has_audio);
    EXPECT_NE(tools.calls().find("-v error -show_entries format=duration -of csv=p=0 /v/b.mkv\n"), std::string::npos);
  }
  {
    // A failing tool leaves every default, audio included.
    FakeProbeTools tools("640,480,3,25/1", "3", "", 1);
    MediaProbe p = probe_media_blocking("/v/c.mkv");
    EXPECT_EQ(p.width, 1920u);
    EXPECT_EQ(p.height, 1080u);
    EXPECT_DOUBLE_EQ(p.duration, 0);
    EXPECT_TRUE(p.has_audio);
  }
}

TEST(MediaProbes, StuckToolsAreKilledAtTheirLimit) {
  TempDir dir;
  PathFirst path(dir.path());
  write_script(dir / "ffprobe", "echo $$ >> '" + (dir / "pids").string() + "'\nexec /bin/sleep 60\n");
  write_script(dir / "ffmpeg", "echo $$ >> '" + (dir / "pids").string() + "'\nexec /bin/sleep 60\n");
  ProbeLimits limits{std::chrono::milliseconds(200), std::chrono::milliseconds(200)};
  MediaProbe p = probe_media_blocking("/v/a.mkv", limits);
  EXPECT_EQ(p.width, 1920u);
  EXPECT_TRUE(p.has_audio);
  EXPECT_FALSE(measure_audio_peak_blocking("/v/a.mkv", limits));
  // A cancelled probe ends at once, whatever its limit.
  int asked = 0;
  EXPECT_FALSE(measure_audio_peak_blocking("/v/a.mkv", {}, [&] { return ++asked > 2; }));
  std::string pids = read_file(dir / "pids");
  std::size_t start = 0;
  while (start < pids.size()) {
    auto nl = pids.find('\n', start);
    int pid = std::stoi(pids.substr(start, nl - start));
    EXPECT_NE(::kill(pid, 0), 0) << pid;
    start = nl + 1;
  }
}

TEST(MediaProbes, AudioPeakFromFakeFfmpeg) {
  TempDir dir;
  PathFirst path(dir.path());
  write_script(dir / "ffmpeg",
               "echo \"$*\" > '" + (dir / "args").string() + "'\necho 'max_volume: -1.2 dB' >&2\nexit 0\n");
  auto gain = measure_audio_peak_blocking("/v/a.mkv");
  ASSERT_TRUE(gain);
  EXPECT_DOUBLE_EQ(*gain, -2 - -1.2);
  EXPECT_EQ(read_file(dir / "args"), "-i /v/a.mkv -vn -af volumedetect -t 15 -f null -\n");

  write_script(dir / "ffmpeg", "echo 'max_volume: -1.2 dB' >&2\nexit 1\n");
  EXPECT_FALSE(measure_audio_peak_blocking("/v/a.mkv"));
}

TEST(MediaProbes, HardwareCapabilityTests) {
  TempDir dir;
  PathFirst path(dir.path());
  const std::string calls = (dir / "calls").string();
  // Passes the tests named in `pass` (nvenc: any h264_nvenc run; cuda: the scale_cuda run).
  auto fake = [&](bool nvenc, bool cuda) {
    std::filesystem::remove(calls);
    write_script(dir / "ffmpeg", "echo \"$*\" >> '" + calls + "'\n"
                                 "case \"$*\" in\n"
                                 "  *scale_cuda*) exit " + std::string(cuda ? "0" : "1") + " ;;\n"
                                 "  *h264_nvenc*) exit " + std::string(nvenc ? "0" : "1") + " ;;\n"
                                 "esac\nexit 2\n");
  };
  core::log::Capture cap;
  fake(true, true);
  HwCaps all = probe_hw_caps();
  EXPECT_TRUE(all.nvenc && all.cuda_hwaccel && all.scale_cuda);
  EXPECT_EQ(read_file(calls),
            "-hide_banner -loglevel error -f lavfi -i color=size=256x144:rate=1 -frames:v 1 -an -c:v h264_nvenc "
            "-preset p1 -f null -\n"
            "-hide_banner -loglevel error -init_hw_device cuda=gpu:0 -filter_hw_device gpu -f lavfi -i "
            "color=size=256x144:rate=1 -frames:v 1 -vf format=nv12,hwupload,scale_cuda=256:144 -an -c:v h264_nvenc "
            "-preset p1 -f null -\n");
  EXPECT_TRUE(cap.contains("[Transcode] Hardware caps: NVENC=true, CUDA hwaccel=true, scale_cuda=true, full_gpu=true"));

  fake(true, false);
  HwCaps encoder_only = probe_hw_caps();
  EXPECT_TRUE(encoder_only.nvenc);
  EXPECT_FALSE(encoder_only.cuda_hwaccel || encoder_only.scale_cuda);

  // Without NVENC the CUDA test never runs.
  fake(false, true);
  HwCaps none = probe_hw_caps();
  EXPECT_FALSE(none.nvenc || none.cuda_hwaccel || none.scale_cuda);
  EXPECT_EQ(read_file(calls).find("scale_cuda"), std::string::npos);
  EXPECT_TRUE(cap.contains("NVENC=false, CUDA hwaccel=false, scale_cuda=false, full_gpu=false"));
}

TEST(MediaProbes, CheckFailsOnSpawnErrorAndOnOverrun) {
  TempDir dir;
  PathFirst path(dir.path(), /*only=*/true);
  EXPECT_FALSE(run_ffmpeg_check({"-version"}));  // no ffmpeg at all
  write_script(dir / "ffmpeg", "echo $$ > '" + (dir / "pid").string() + "'\nexec /bin/sleep 60\n");
  EXPECT_FALSE(run_ffmpeg_check({}, 3, std::chrono::milliseconds(50)));
  EXPECT_NE(::kill(std::stoi(read_file(dir / "pid")), 0), 0);
}

// The start-up probe runs on the blocking pool and may still be running when the program exits.
// The child process below lets its probe finish only from an exit handler that runs after the
// function statics made by the probe are destroyed, and then waits for the probe's answer.
const std::filesystem::path* exit_probe_dir = nullptr;  // the child's; never freed, read at exit

void finish_the_probe_during_exit() {
  tessara::testing::write_file(*exit_probe_dir / "release", "");
  (void)hw_caps();
  std::filesystem::remove_all(*exit_probe_dir);  // exit skips the TempDir's destructor
}

TEST(MediaProbesAtExit, ProbeThatEndsDuringExitEndsCleanly) {
  // Each child is this program run anew for this test alone, so the probe's statics are made in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  PathFirst path(dir.path());  // the child finds the fake ffmpeg first
  write_script(dir / "ffmpeg", "while [ ! -e '" + (dir / "release").string() + "' ]; do sleep 0.01; done\nexit 1\n");
  for (int round = 0; round < 3; ++round) {
    EXPECT_EXIT(
        {
          exit_probe_dir = new std::filesystem::path(dir.path());
          // Exit handlers run in reverse order of registration: this one after the destructors of
          // statics made from here on.
          if (std::atexit(finish_the_probe_during_exit) != 0) std::_Exit(2);
          start_hw_caps_probe();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "round " << round;
  }
}

}  // namespace
}  // namespace tessara::services
