#pragma once
// The music catalogue as the API reads it: the track and album objects every music answer carries,
// the paged and filtered lists, one album with its tracks, and the facets the lists filter by.
// Every call checks out one connection of the library's pool and runs synchronously: callers hand
// it to the blocking pool. Errors are AppError: "Connection pool error: {}", "Database error: {}",
// and the not-found texts below.
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "db/library.h"
#include "db/sqlite.h"
#include "services/music/music_query.h"

namespace tessara::services::music {

// Columns: id, title, artist, album title, album_id, genre, year, disc_number, track_number,
// duration, is_favorite, directory_id, cover path (the track's own, else the album's), path.
inline constexpr std::string_view kTrackSelect =
    "SELECT t.id, t.title, t.artist, a.title, t.album_id, t.genre,\n"
    "    t.year, t.disc_number, t.track_number, t.duration, t.is_favorite, t.directory_id,\n"
    "    COALESCE(t.artwork_path, a.artwork_path), t.path\n"
    "    FROM music_tracks t JOIN music_albums a ON a.id = t.album_id";
// Columns: id, title, artist, genre, year, available tracks joined, smallest such track id with a
// cover, album_key, smallest joined track title. Needs a GROUP BY a.id after its conditions.
inline constexpr std::string_view kAlbumSelect =
    "SELECT a.id, a.title, a.artist, a.genre, a.year,\n"
    "    COUNT(t.id), MIN(CASE WHEN COALESCE(t.artwork_path,a.artwork_path) IS NOT NULL THEN t.id END),\n"
    "    a.album_key, MIN(t.title)\n"
    "    FROM music_albums a JOIN music_tracks t ON t.album_id = a.id AND t.is_available = 1";

inline constexpr std::string_view kTrackNotFound = "Track not found";
inline constexpr std::string_view kAlbumNotFound = "Album not found";

// "/api/music/tracks/{id}/file?library_id={uuid}" and ".../artwork?..."
std::string music_stream_url(std::int64_t track_id, std::string_view library_uuid);
std::string music_artwork_url(std::int64_t track_id, std::string_view library_uuid);

// The objects of the current row of a kTrackSelect / kAlbumSelect statement.
core::Json music_track_json(const db::Statement& row, std::string_view library_uuid);
core::Json music_album_json(const db::Statement& row, std::string_view library_uuid);

// `visible_folders` below: see visible_folder_condition; a track of another folder is not found.
// One available track; NotFound "Track not found" otherwise.
core::Json fetch_music_track(db::Connection& conn, std::int64_t track_id, std::string_view library_uuid,
                             std::string_view visible_folders = {});
core::Json fetch_music_track(const db::LibraryContext& library, std::int64_t track_id,
                             std::string_view visible_folders = {});

// {"page","per_page","total","tracks"} and {"albums","page","per_page","total"}.
core::Json list_music_tracks(const db::LibraryContext& library, const MusicQuery& query);
core::Json list_music_albums(const db::LibraryContext& library, const MusicQuery& query);
// {"album","tracks"}; NotFound "Album not found" when the album has no available track.
core::Json music_album_detail(const db::LibraryContext& library, std::int64_t album_id,
                              std::string_view visible_folders = {});
// The album object of one album on `conn` (kAlbumSelect " WHERE a.id=?1 GROUP BY a.id"), or null
// when it has no available track.
core::Json music_album_by_id(db::Connection& conn, std::int64_t album_id, std::string_view library_uuid,
                             std::string_view visible_folders = {});

// {"albums","artists","folders","genres","years"} over the available tracks.
core::Json music_facets(const db::LibraryContext& library, std::string_view visible_folders = {});

}  // namespace tessara::services::music
