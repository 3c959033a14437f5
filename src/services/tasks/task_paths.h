#pragma once
// File-system look-ups of the task dispatcher (blocking).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "db/library.h"
#include "services/library/file_tracker.h"

namespace tessara::services {

// False when the folder's drive is offline, by the file tracker's rule: the path itself is missing
// and its nearest existing ancestor is "/", a mount root or a folder directly inside one (an
// unplugged disk's mount folder vanishes while /media/$USER stays), or no ancestor exists at all.
// A missing folder under any other existing folder is reachable (its scan reports it missing).
bool path_or_ancestor_exists(const std::filesystem::path& path, const MountRoots& mounts = {});

// The stored path of an available file of the image in the directory's database, or nothing:
// no row, no database for that directory, and any failure on the way all give nothing.
std::optional<std::string> lookup_image_file_path(const db::LibraryContext& library, std::int64_t directory_id,
                                                  std::int64_t image_id);

}  // namespace tessara::services
