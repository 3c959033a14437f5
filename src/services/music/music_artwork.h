#pragma once
// Cover pictures of music tracks and albums. A picture embedded in a track's tags is copied once
// into <library>/music-artwork as {SHA-256 of the picture bytes}.png, so tracks carrying the same
// picture share one file; otherwise a picture file in the track's folder is referenced where it
// lies, guarded against folders that hold several albums. An album shows the artwork of its first
// available track in disc and track order.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "services/music/tag_reader.h"

namespace tessara::services::music {

inline constexpr std::string_view kArtworkDirName = "music-artwork";

// <library root>/music-artwork
std::filesystem::path artwork_dir(const std::filesystem::path& library_root);

// Copies the chosen embedded picture into the artwork folder and gives its path text. The picture
// is the first front cover (else the first picture) of `chosen`, else of the first tag that has
// any picture. Never fails: no picture, undecodable data or an unwritable folder give none.
std::optional<std::string> extract_embedded_artwork(const std::filesystem::path& library_root,
                                                    const std::vector<AudioTag>& tags, const AudioTag* chosen);

// A picture file in the track's folder: one named after the album, a fixed cover name, a name
// holding "cover"/"front"/"albumart", the only picture, or the only nearly square picture. Throws
// db::DbError ("Database error: {}") when the check for other albums in the folder fails.
std::optional<std::string> find_folder_artwork(db::Connection& conn, const std::filesystem::path& track_path,
                                               std::string_view album_title);

// True when `artwork_path` lies in <library root>/music-artwork (component by component).
bool is_managed_artwork_path(const std::filesystem::path& library_root, std::string_view artwork_path);

// Clears the artwork of the album's tracks whose file is gone and sets the album's artwork to the
// first remaining one (disc, track, id order) or NULL. Throws db::DbError.
void update_album_artwork(db::Connection& conn, std::int64_t album_id);

// <library root>/music-artwork-v2-{directory id}: present once a directory's music artwork has
// been brought up to the current rules.
std::filesystem::path artwork_version_marker_path(const std::filesystem::path& library_root, std::int64_t directory_id);
// Writes "2" (one byte) to the marker, replacing what was there. Throws AppError ("IO error: {}").
void write_artwork_version_marker(const std::filesystem::path& marker_path);

// The parts of the folder search, exposed for the scan and for tests.

// Lower-cased character by character (full Unicode mapping) with everything that is neither
// alphabetic nor numeric removed: "Blue Hour (Remastered 2009)" -> "bluehourremastered2009".
std::string normalize_match_text(std::string_view text);
// Regular files (links followed) with a jpg, jpeg, png or webp extension, in listing order.
// Throws std::filesystem::filesystem_error when the folder cannot be listed.
std::vector<std::filesystem::path> folder_image_files(const std::filesystem::path& folder);
// True when the lower-cased file name holds none of "back", "inside", "booklet".
bool excludes_back_art(const std::filesystem::path& path);
// From `*pos` on, the next picture that is not back-side art and whose header size is within 5%
// of square; `*pos` is left after it.
std::optional<std::filesystem::path> find_square_image(const std::vector<std::filesystem::path>& paths,
                                                       std::size_t* pos);

}  // namespace tessara::services::music
