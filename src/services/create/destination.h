#pragma once
// The folder a generated image may be saved into: an enabled image directory of one library.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tessara::db {
struct LibraryContext;
}

namespace tessara::services {

// What a directory that is not in the library answers (also one the caller may not see).
inline constexpr std::string_view kNoCreateDestination = "Choose an image directory in the selected library";

// Blocking (one read of library.db, two file-system calls). The canonical folder of the watched
// directory `directory_id` of `library`. Throws AppError: Internal "Connection pool error: {}" or
// "Database error: {}"; BadRequest "Choose an image directory in the selected library" (no such
// row), "Destination is not an enabled image directory" (disabled or not showing images),
// "Destination is unavailable" (the folder cannot be resolved, is missing, not a folder, or a link).
std::filesystem::path resolve_create_destination(const db::LibraryContext& library, std::int64_t directory_id);

}  // namespace tessara::services
