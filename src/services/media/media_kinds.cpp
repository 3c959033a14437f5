/*
 * Sorts paths into video, music and importable media by looking up their extension in fixed lists.
 * path_file_name finds the name, path_extension cuts the extension from it, and lowered_extension
 * rejects invalid UTF-8 and lower-cases the rest before the lookup. Matching is exact after that,
 * so list entries must be lower case.
 */
#include "services/media/media_kinds.h"

#include <algorithm>
#include <array>
#include <string>

#include "services/metadata/text_decode.h"

namespace tessara::services {
namespace {

constexpr std::array<std::string_view, 5> kMediaKindsVideoExtensions{"mp4", "mov", "avi", "mkv", "webm"};
constexpr std::array<std::string_view, 10> kMusicExtensions{"mp3", "m4a", "aac", "ogg", "wav",
                                                             "aif", "wma", "flac", "opus", "aiff"};
// The first eight are the images; the two-dot rule applies to them only.
constexpr std::array<std::string_view, 13> kSupportedExtensions{"png",  "jpg", "jpeg", "gif", "webp",
                                                                 "bmp",  "tiff", "tif", "webm", "mp4",
                                                                 "mov",  "avi", "mkv"};
// Must equal the number of image entries at the front of kSupportedExtensions. A new image type
// goes before "webm" and raises this count, or the two-dot rule would miss it.
constexpr std::size_t kImageExtensionCount = 8;

// Gives the position rather than a yes or no, because is_supported_media_file tells images from
// videos by it; -1 means not listed.
template <std::size_t N>
std::ptrdiff_t index_in(const std::array<std::string_view, N>& list, std::string_view ext) {
  auto it = std::find(list.begin(), list.end(), ext);
  return it == list.end() ? -1 : it - list.begin();
}

// The extension lower-cased (fully or ASCII only); none when absent or not valid UTF-8.
std::optional<std::string> lowered_extension(const std::filesystem::path& path, bool full_unicode) {
  auto ext = path_extension(path.native());
  if (!ext || !is_valid_utf8(*ext)) return std::nullopt;
  return full_unicode ? unicode_lower(*ext) : ascii_lower(*ext);
}

}  // namespace

std::optional<std::string_view> path_file_name(std::string_view path) {
  // Each round shortens the path, so the loop ends. "a/x.jpg/./" loses its slash, then its "."
  // component, and the next round finds "x.jpg"; "/." shrinks to nothing and has no name.
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return std::nullopt;
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == ".") {
      // "a/." names "a"; a lone "." names nothing.
      if (slash == std::string_view::npos) return std::nullopt;
      path = path.substr(0, slash);
      continue;
    }
    if (name == "..") return std::nullopt;
    return name;
  }
}

std::optional<std::string_view> path_extension(std::string_view path) {
  auto name = path_file_name(path);
  if (!name) return std::nullopt;
  std::size_t dot = name->rfind('.');
  // ".a.png" has its last dot at position 2 and gives "png"; only a last dot at position 0 means
  // no extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

bool is_video_file(const std::filesystem::path& path) {
  auto ext = lowered_extension(path, true);
  return ext && index_in(kMediaKindsVideoExtensions, *ext) >= 0;
}

std::span<const std::string_view> video_extensions() { return kMediaKindsVideoExtensions; }

bool is_music_file(const std::filesystem::path& path) {
  auto ext = lowered_extension(path, false);
  return ext && index_in(kMusicExtensions, *ext) >= 0;
}

bool is_supported_media_file(const std::filesystem::path& path) {
  auto ext = lowered_extension(path, true);
  if (!ext) return false;
  auto index = index_in(kSupportedExtensions, *ext);
  if (index < 0) return false;
  if (static_cast<std::size_t>(index) < kImageExtensionCount) {
    // An extension was found, so the name exists and can be dereferenced. "photo.final.jpg" has
    // two dots and is refused, while "clip.final.mp4" is past the image entries and accepted.
    auto name = *path_file_name(path.native());
    if (std::count(name.begin(), name.end(), '.') >= 2) return false;
  }
  return true;
}

}  // namespace tessara::services
