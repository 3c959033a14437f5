/*
 * Checks a single local media file, builds its record, and keeps the token under which the file is
 * served. classify_direct_media_path comes first and leaves url and token empty;
 * register_direct_media_file then fills them and replaces the earlier registration;
 * write_direct_media_file turns the finished record into JSON. The registry in DirectFiles is read
 * here under a shared lock and changed under an exclusive one.
 */
#include "services/desktop/direct_file.h"

#include <cmath>
#include <stdexcept>
#include <system_error>

#include <fmt/core.h>
#include <sys/stat.h>

#include "core/app_error.h"
#include "core/json.h"
#include "core/siphash.h"
#include "core/text.h"
#include "platform/safe_open.h"
#include "services/media/video_probe.h"

namespace tessara::services {
namespace fs = std::filesystem;

namespace {

enum class MediaKind { Video, Image };

std::optional<MediaKind> kind_of(std::string_view lower_ext) {
  // Must match the number of video entries at the front of kDirectMediaExtensions: "wmv" at index
  // 14 is a video, "bmp" at 15 an image. Adding a video means raising it.
  constexpr std::size_t kVideos = 15;
  for (std::size_t i = 0; i < std::size(kDirectMediaExtensions); ++i)
    if (kDirectMediaExtensions[i] == lower_ext) return i < kVideos ? MediaKind::Video : MediaKind::Image;
  return std::nullopt;
}

std::string direct_file_ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Negative, never zero: the page treats 0 as "no id".
std::int64_t direct_file_id(const std::string& canonical) {
  const std::uint64_t digest = core::siphash13(0, 0, canonical.data(), canonical.size());
  // The remainder lies between 0 and 2147483646, so the id lies between -1 and -2147483647 and
  // fits 32 bits. Two paths can share an id; the registry is therefore keyed by token.
  const std::uint64_t r = digest % 2147483647ull;
  return -static_cast<std::int64_t>(r) - 1;
}

}  // namespace

std::variant<DirectMediaFile, std::string> classify_direct_media_path(const fs::path& path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return fmt::format("cannot open media file: {}", core::os_error_text(ec.value()));

  // The given path itself must be a regular file: a link to one is refused, not followed.
  int err = 0;
  const auto given = platform::lstat_path(path, err);
  const auto resolved = platform::lstat_path(canonical, err);
  if (!given || !resolved || !S_ISREG(given->st_mode) || !S_ISREG(resolved->st_mode))
    return std::string("selected media path is not a regular file");

  const std::string name = canonical.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::string("selected file has no supported media extension");
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!core::is_valid_utf8(ext)) return std::string("selected file has no supported media extension");
  const std::string lower = direct_file_ascii_lower(ext);
  const auto kind = kind_of(lower);
  if (!kind) return fmt::format("unsupported media extension: {}", lower);
  if (!core::is_valid_utf8(name)) return std::string("selected media filename is not valid UTF-8");

  DirectMediaFile item;
  item.file_path = canonical.string();
  item.id = direct_file_id(item.file_path);
  item.filename = name;
  item.original_filename = name;
  if (*kind == MediaKind::Video) {
    // A failed probe leaves the three facts absent; the file is still shown.
    StreamProbe probe = probe_video_stream(canonical);
    if (probe.info) {
      item.video_fps = probe.info->frame_rate;
      item.video_width = probe.info->width;
      item.video_height = probe.info->height;
    }
  }
  return item;
}

std::string register_direct_file(DirectFiles& files, const fs::path& path) {
  std::string token = core::uuid_v4();
  std::unique_lock lock(files.lock());
  // Cleared and filled under one lock, so a reader sees the old file or the new one, never an
  // empty registry between them.
  files.entries().clear();
  files.entries().emplace(token, path);
  return token;
}

void register_direct_media_file(DirectFiles& files, DirectMediaFile& item) {
  item.direct_file_token = register_direct_file(files, item.file_path);
  item.url = "/api/direct-files/" + item.direct_file_token;
}

void unregister_direct_file(DirectFiles& files, const std::string& token) {
  std::unique_lock lock(files.lock());
  // Erasing by token means a late call for a replaced file leaves the newer registration alone.
  files.entries().erase(token);
}

std::optional<fs::path> find_direct_file(DirectFiles& files, const std::string& token) {
  std::shared_lock lock(files.lock());
  auto it = files.entries().find(token);
  if (it == files.entries().end()) return std::nullopt;
  // Returned as a copy, so the caller's path outlives the lock and a later replacement.
  return it->second;
}

std::string write_direct_media_file(const DirectMediaFile& item) {
  // Classification checked only the filename for UTF-8; a folder above it may still hold other
  // bytes.
  if (!core::is_valid_utf8(item.file_path)) throw std::runtime_error("path contains invalid UTF-8 characters");
  core::OrderedJson j;
  j["id"] = item.id;
  j["filename"] = item.filename;
  j["original_filename"] = item.original_filename;
  j["file_path"] = item.file_path;
  j["url"] = item.url;
  j["direct_file_token"] = item.direct_file_token;
  j["direct_file"] = item.direct_file;
  j["svp"] = item.svp;
  j["muted"] = item.muted;
  // A rate that is absent or not finite is written as null, so the key is present either way.
  j["video_fps"] = item.video_fps && std::isfinite(*item.video_fps) ? core::OrderedJson(*item.video_fps) : nullptr;
  j["video_width"] = item.video_width ? core::OrderedJson(*item.video_width) : nullptr;
  j["video_height"] = item.video_height ? core::OrderedJson(*item.video_height) : nullptr;
  return core::dump_compact(j);
}

}  // namespace tessara::services
