#pragma once
// Direct media files: one local video or image shown outside the library (picked in a dialog or
// named on the command line), served under a one-time token. The record, the served-file registry
// and the start-up slot live here; classification, the route and the desktop commands come with
// the desktop integration.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

namespace tessara::services {

struct DirectMediaFile {
  std::int64_t id = 0;
  std::string filename;
  std::string original_filename;
  std::string file_path;
  std::string url;
  std::string direct_file_token;
  bool direct_file = true;
  bool svp = false;
  bool muted = false;
  std::optional<double> video_fps;
  std::optional<std::uint64_t> video_width;
  std::optional<std::uint64_t> video_height;
};

// Token -> canonical path of the one served file.
class DirectFiles {
 public:
  std::shared_mutex& lock() { return mu_; }
  std::map<std::string, std::filesystem::path>& entries() { return entries_; }  // guarded by lock()

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::filesystem::path> entries_;
};

// The file named on the command line, kept until the page asks for it once.
struct StartupMediaState {
  std::mutex mu;
  std::optional<DirectMediaFile> item;  // guarded by mu
};

// Checks a path and builds its record (url and token empty, flags false), or an error text.
// The checks (canonical regular file, accepted extension, probe of videos) come with the desktop
// integration; until then every path is refused with an error that says so.
std::variant<DirectMediaFile, std::string> classify_direct_media_path(const std::filesystem::path& path);

}  // namespace tessara::services
