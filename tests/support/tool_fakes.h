#pragma once
// Fake external tools for tests: small shell scripts put first on PATH, and clips made with the
// real ffmpeg.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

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
    std::unique_lock lock(platform::environment_mutex());
    const char* old = std::getenv("PATH");
    had_ = old != nullptr;
    if (old) old_ = old;
    std::string value = dir.string() + (had_ && !only ? ":" + old_ : "");
    ::setenv("PATH", value.c_str(), 1);
    lock.unlock();
    services::testing::reset_tool_availability();
  }
  ~PathFirst() {
    std::unique_lock lock(platform::environment_mutex());
    if (had_)
      ::setenv("PATH", old_.c_str(), 1);
    else
      ::unsetenv("PATH");
    lock.unlock();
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

// Makes `out` with the real ffmpeg from `args` (everything before the output file), like run_ffmpeg,
// through a cache that the test processes of one build share ($TESSARA_TEST_TMP/ffmpeg-cache). CTest
// runs every case in a process of its own, so the clips a suite makes once for all its cases would
// otherwise be encoded again for each case. An entry is keyed by the arguments, the output's file
// ending (ffmpeg picks its muxer by it) and the ffmpeg that PATH finds, and is published by a
// rename, so processes that race on one entry each end with a whole file. `out` is a copy of its
// own. Arguments that name other files (an input picture) belong in run_ffmpeg: their contents are
// not part of the key. Without TESSARA_TEST_TMP (a test binary run by hand) it is run_ffmpeg.
inline bool cached_ffmpeg(const std::vector<std::string>& args, const std::filesystem::path& out) {
  namespace fs = std::filesystem;
  std::vector<std::string> direct = args;
  direct.push_back(out.string());
  const char* root = std::getenv("TESSARA_TEST_TMP");
  if (!root || !*root) return run_ffmpeg(direct);

  std::uint64_t key = 14695981039346656037ull;  // FNV-1a, each field closed by a 0xff byte
  auto mix = [&key](std::string_view text) {
    for (unsigned char c : text) key = (key ^ c) * 1099511628211ull;
    key = (key ^ 0xffu) * 1099511628211ull;
  };
  for (const auto& a : args) mix(a);
  const std::string ending = out.extension().string();
  mix(ending);
  std::error_code ec;
  const char* path = std::getenv("PATH");
  for (std::string_view rest = path ? path : ""; !rest.empty();) {
    const auto colon = rest.find(':');
    const fs::path tool = fs::path(rest.substr(0, colon)) / "ffmpeg";
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (::access(tool.c_str(), X_OK) != 0) continue;
    mix(tool.string());
    mix(std::to_string(fs::file_size(tool, ec)));
    mix(std::to_string(fs::last_write_time(tool, ec).time_since_epoch().count()));
    break;
  }

  const fs::path dir = fs::path(root) / "ffmpeg-cache";
  fs::create_directories(dir, ec);
  const fs::path entry = dir / fmt::format("{:016x}{}", key, ending);
  if (!fs::exists(entry)) {
    static std::atomic<unsigned> serial{0};
    const fs::path part = dir / fmt::format("part-{}-{}-{:016x}{}", ::getpid(), serial++, key, ending);
    std::vector<std::string> make = args;
    make.push_back(part.string());
    if (!run_ffmpeg(make)) {
      fs::remove(part, ec);
      return false;
    }
    fs::rename(part, entry, ec);
    if (ec) {
      fs::remove(part, ec);
      return run_ffmpeg(direct);
    }
  }
  if (out.has_parent_path()) fs::create_directories(out.parent_path(), ec);
  fs::copy_file(entry, out, fs::copy_options::overwrite_existing, ec);
  return !ec || run_ffmpeg(direct);
}

// A three-second VP8 clip: WebKitGTK plays it through GStreamer's good plugins alone.
inline bool make_vp8_clip(const std::filesystem::path& out) {
  return cached_ffmpeg(
      {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=24:duration=3", "-c:v", "libvpx", "-b:v", "200k", "-an"}, out);
}

}  // namespace tessara::testing
