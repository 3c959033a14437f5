#pragma once
// Music tracks in library.db: each audio file becomes a music_tracks row grouped into a
// music_albums row. Indexing is idempotent: a file whose size, modification time and artwork are
// unchanged since it was last indexed is left alone unless forced.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/library.h"
#include "db/sqlite.h"
#include "services/music/tag_reader.h"

namespace tessara::services::music {

inline constexpr std::string_view kUnknownArtist = "Unknown Artist";
inline constexpr std::string_view kUnknownAlbum = "Unknown Album";
inline constexpr std::string_view kUntitled = "Untitled";

// Reads the track's tags and audio properties, finds its album and artwork and writes both rows
// in one transaction. Not music, gone or not a regular file: nothing happens. Throws AppError:
// "IO error: {}", "Connection pool error: {}", "Database error: {}".
void index_music_track(const db::LibraryContext& library, std::int64_t directory_id,
                       const std::filesystem::path& path, bool force);

// The id of the album with that key; "Database error: Query returned no rows" when there is none.
std::int64_t album_id_for_key(db::Connection& conn, std::string_view album_key);

// What the tags say about a track, with the defaults filled in.
struct TrackFields {
  std::string title;
  std::string artist;
  std::string album_artist;
  std::string album;
  std::optional<std::string> genre;
  std::optional<std::int64_t> year;
  std::int64_t disc_number = 1;
  std::int64_t track_number = 0;
};

// The tag fields are read from: the first holding a title, artist or album text, else the one of
// the primary type, else the first; none without tags.
const AudioTag* choose_tag(const AudioFileRead& read);
// `tag` may be null (every field then takes its default); `path` gives the default title.
TrackFields track_fields(const AudioTag* tag, const std::filesystem::path& path);

// Year from the year text (or else the recording date) when it starts, after white space, with
// four ASCII digits; otherwise the recording date's leading digits. Only values above 0 count.
std::optional<std::int64_t> parse_year(const std::optional<std::string>& year_text,
                                       const std::optional<std::string>& recording_date);
// A disc or track number text: "+"-optional decimal u32, else its leading digits, else `fallback`.
std::int64_t parse_number(const std::optional<std::string>& text, std::int64_t fallback);
// "untagged:{path}" for "Unknown Album", else lower(album artist) U+001F lower(album) U+001F year-or-0.
std::string album_key(const TrackFields& fields, std::string_view path_text);

}  // namespace tessara::services::music
