#pragma once
// Media kinds decided from the path text alone (the file is never opened). A path that is music
// is music; otherwise a supported path is a video when is_video_file holds, else an image.
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace tessara::services {

// The final name component: trailing separators and "." components are ignored; "..", a root
// or an empty path has no name.
std::optional<std::string_view> path_file_name(std::string_view path);
// The text after the last dot of the name; none for a name without a dot, a name whose only dot
// is its first character (".png"), or no name. "name." has the empty extension.
std::optional<std::string_view> path_extension(std::string_view path);

bool is_video_file(const std::filesystem::path& path);
// The lower-case extensions is_video_file accepts (for SQL that must leave videos out).
std::span<const std::string_view> video_extensions();
bool is_music_file(const std::filesystem::path& path);
// Images and videos the importer takes. Image names holding two or more dots are refused.
bool is_supported_media_file(const std::filesystem::path& path);

}  // namespace tessara::services
