#pragma once
// Content types by file extension: the one table of the file responders.
#include <filesystem>
#include <optional>
#include <string_view>

namespace tessara::server {

// The type for an extension (without the dot, any letter case), or nullopt when unknown.
std::optional<std::string_view> mime_type_for_extension(std::string_view ext);
// The type of a file name by its extension; "application/octet-stream" when unknown or absent.
std::string_view mime_type_for_path(const std::filesystem::path& p);

}  // namespace tessara::server
