#pragma once
// Fake ffprobe and ffmpeg for transcode tests: the ffmpeg fake writes what a test asks into the
// output folder of the argument list it was given, and records every run.
#include <csignal>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "services/streaming/transcode_service.h"
#include "support/test_env.h"
#include "support/tool_fakes.h"

namespace tessara::testing {

namespace fs = std::filesystem;

// Fake ffprobe and ffmpeg first on PATH. The ffmpeg fake runs `behaviour` (a shell snippet) with
// $out set to the output folder; every run appends its arguments to "calls" and its pid to "pids".
struct FakeTranscoder {
  TempDir tools;
  TempDir temp;  // the service's temporary root
  PathFirst path{tools.path()};

  explicit FakeTranscoder(const std::string& behaviour, const std::string& stream_line = "640,480,30/1,4.000") {
    write_script(tools / "ffprobe", "case \"$*\" in\n"
                                    "  *stream=width*) echo '" + stream_line + "' ;;\n"
                                    "  *codec_type*) echo audio ;;\n"
                                    "esac\n");
    set_ffmpeg(behaviour);
  }
  void set_ffmpeg(const std::string& behaviour) {
    write_script(tools / "ffmpeg", "case \"$*\" in *volumedetect*) echo 'max_volume: 0.0 dB' >&2; exit 0;; esac\n"
                                   "echo \"$*\" >> '" + (tools / "calls").string() + "'\n"
                                   "echo $$ >> '" + (tools / "pids").string() + "'\n"
                                   "for a in \"$@\"; do last=\"$a\"; done\n"
                                   "out=$(dirname \"$last\")\n" + behaviour + "\n");
  }
  std::vector<std::string> lines(const char* name) const {
    std::vector<std::string> out;
    if (!fs::exists(tools / name)) return out;
    std::string text = read_file(tools / name), line;
    for (char c : text) {
      if (c == '\n') out.push_back(std::exchange(line, {}));
      else line += c;
    }
    return out;
  }
  bool all_ffmpeg_gone() const {
    for (const auto& p : lines("pids"))
      if (::kill(std::stoi(p), 0) == 0) return false;
    return true;
  }
  bool temp_empty() const { return fs::is_empty(temp.path()); }

  services::TranscodeServiceOptions options(services::HwCaps caps = {}) const {
    services::TranscodeServiceOptions o;
    o.caps = caps;
    o.temp_root = temp.path();
    o.poll_interval = std::chrono::milliseconds(20);
    // A start that becomes ready ends the wait at once, so the bound only guards against a hang:
    // minutes, for the fake's shell runs late on a busy machine. Cases that must time out set their own.
    o.readiness_checks = 9000;
    return o;
  }
};

inline std::string segment_of(std::size_t n, const char* name = "segment_0.ts") {
  return "head -c " + std::to_string(n) + " /dev/zero > \"$out/" + name + "\"\n";
}
inline const std::string kPlaylist = "printf '#EXTM3U\\n' > \"$out/playlist.m3u8\"\n";
inline const std::string kStay = "exec /bin/sleep 60\n";

}  // namespace tessara::testing
