#pragma once
// Fake external tools for tests: small shell scripts put first on PATH, and clips made with the
// real ffmpeg.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "platform/process.h"
#include "services/media/media_tools.h"
#include "support/test_env.h"

namespace tessara::testing {

// Puts a folder first on PATH for the life of the object and forgets the cached tool availability
// on the way in and out, so each test sees the tools it set up.
class PathFirst {
 public:
  // `only`: the folder becomes the whole PATH (no real tool can be found).
  explicit PathFirst(const std::filesystem::path& dir, bool only = false) {
    const char* old = std::getenv("PATH");
    had_ = old != nullptr;
    if (old) old_ = old;
    std::string value = dir.string() + (had_ && !only ? ":" + old_ : "");
    ::setenv("PATH", value.c_str(), 1);
    services::testing::reset_tool_availability();
  }
  ~PathFirst() {
    if (had_)
      ::setenv("PATH", old_.c_str(), 1);
    else
      ::unsetenv("PATH");
    services::testing::reset_tool_availability();
  }
  PathFirst(const PathFirst&) = delete;
  PathFirst& operator=(const PathFirst&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

inline std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Runs the real ffmpeg; fails the calling test through the returned flag.
inline bool run_ffmpeg(const std::vector<std::string>& args) {
  platform::ProcessOptions o;
  o.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::seconds(120);
  return platform::run_process(o).success();
}

// A three-second VP8 clip: WebKitGTK plays it through GStreamer's good plugins alone.
inline bool make_vp8_clip(const std::filesystem::path& out) {
  return run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=24:duration=3", "-c:v", "libvpx", "-b:v", "200k",
                     "-an", out.string()});
}

}  // namespace tessara::testing
