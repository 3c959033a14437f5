#pragma once
// File-system look-ups of the task dispatcher (blocking).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "db/library.h"

namespace tessara::services {

// True as soon as the path, or one of its ancestor folders, can be stat'ed (the path first, then
// each parent up to the root). False means the folder's drive is offline.
bool path_or_ancestor_exists(const std::filesystem::path& path);

// The stored path of an available file of the image in the directory's database, or nothing:
// no row, no database for that directory, and any failure on the way all give nothing.
std::optional<std::string> lookup_image_file_path(const db::LibraryContext& library, std::int64_t directory_id,
                                                  std::int64_t image_id);

}  // namespace tessara::services
