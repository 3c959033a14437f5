#pragma once
// Direct media files: one local video or image shown outside the library (picked in a dialog or
// named on the command line), served under a one-time token. The record, its checks, the
// served-file registry and the start-up slot live here.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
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

// The 23 accepted extensions, videos first, in the order the open-file dialog lists them.
inline constexpr std::string_view kDirectMediaExtensions[] = {
    "3gp", "avi", "flv", "m2ts", "m4v", "mkv",  "mov", "mp4", "mpeg", "mpg", "mts", "ogv",
    "ts",  "webm", "wmv", "bmp", "gif", "jpeg", "jpg", "png", "tif",  "tiff", "webp"};

// Checks a path and builds its record (url and token empty, flags false), or the refusal text.
// Links are refused at the given path itself; videos are probed with ffprobe (blocking).
std::variant<DirectMediaFile, std::string> classify_direct_media_path(const std::filesystem::path& path);

// Ends every earlier registration and serves `path` under a fresh token, which it returns.
std::string register_direct_file(DirectFiles& files, const std::filesystem::path& path);
// Registers the record's file and fills its "url" and "direct_file_token".
void register_direct_media_file(DirectFiles& files, DirectMediaFile& item);
// Removes `token` when it is registered; anything else changes nothing.
void unregister_direct_file(DirectFiles& files, const std::string& token);
// The path served under `token`.
std::optional<std::filesystem::path> find_direct_file(DirectFiles& files, const std::string& token);

// The record's JSON form. Throws std::runtime_error("path contains invalid UTF-8 characters")
// when the canonical path is not valid UTF-8.
std::string write_direct_media_file(const DirectMediaFile& item);

// "/api/direct-files/{token}"'s 404 text.
inline constexpr const char* kDirectFileGone = "Direct media file is no longer available";

}  // namespace tessara::services
