#pragma once
// The audio file and cover picture of one track, as the file routes hand them to the file
// responder, and the track's favourite flag. Synchronous: callers use the blocking pool.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "db/library.h"

namespace tessara::services::music {

inline constexpr std::string_view kArtworkUnavailable = "Artwork unavailable";
inline constexpr std::string_view kFileUnavailable = "File unavailable";

enum class TrackMediaKind { File, Artwork };

// The stored path of an available track's file, or of its cover (its own, else its album's),
// checked to name a regular file (links followed). NotFound "Track not found" / "Artwork
// unavailable" when there is none, "File unavailable" when the path names no regular file.
// A track outside `visible_folders` (see visible_folder_condition) is not found, here and below.
std::filesystem::path track_media_path(const db::LibraryContext& library, std::int64_t track_id, TrackMediaKind kind,
                                       std::string_view visible_folders = {});

// Sets the flag whatever the track's availability; NotFound "Track not found" when no row has the id.
void set_track_favorite(const db::LibraryContext& library, std::int64_t track_id, bool is_favorite,
                        std::string_view visible_folders = {});

}  // namespace tessara::services::music
