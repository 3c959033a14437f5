#pragma once
// Taking files that have left the disk out of the catalogue. Image file rows are removed (with
// their image and thumbnail once the last file of an image goes); music tracks are never deleted
// here, only marked unavailable, and their album's artwork is recomputed.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "db/library.h"
#include "services/library/file_tracker.h"

namespace tessara::services {

// Removes every file row of the directory whose file cannot be read and returns how many rows went.
// Rows of a drive that is offline (already marked 'drive_offline', or whose whole drive is away
// now) are kept: an unplugged disk must not empty the catalogue. Throws AppError: the directory
// database's failure, "Connection pool error: {}", "Database error: {}" (earlier rows stay removed).
std::int64_t clean_missing_files(const db::LibraryContext& library, std::int64_t directory_id,
                                 const MountRoots& mounts = {});

// Removes the file row of one path the caller has seen go (the disk is not consulted), and the
// image with its thumbnail when it was the image's last file. An unknown path changes nothing.
void handle_file_removed(const db::LibraryContext& library, std::string_view removed_path, std::int64_t directory_id);

// handle_file_removed on `conn`, for callers inside a transaction of their own.
void remove_file_row(db::Connection& conn, const std::filesystem::path& library_root, std::string_view path);

// handle_file_removed for a path the watcher reported gone, whose event may be late: nothing
// changes while a discard or restore of this process is moving a file from or to the path
// (curation_moving), nor, with `only_if_gone`, while a regular file is there again. False when the
// rows were left alone.
bool handle_watched_file_removed(const db::LibraryContext& library, std::string_view path, std::int64_t directory_id,
                                 bool only_if_gone);

// Marks every available track of the directory whose file is gone or no longer a regular file.
void mark_missing_music_tracks(const db::LibraryContext& library, std::int64_t directory_id);

// Sets is_available = 0 on the track and refreshes its album's artwork, together in one
// transaction. A path that is not music is left alone.
void mark_music_track_unavailable(const db::LibraryContext& library, const std::filesystem::path& path);

}  // namespace tessara::services
