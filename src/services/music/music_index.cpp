/*
 * Turns one audio file into a track row and the album row it belongs to. index_music_track
 * compares the file with its stored row and stops early when nothing changed; otherwise it reads
 * the tags, picks one with choose_tag, and lets track_fields fill in defaults. album_key then
 * decides which files share an album. Both rows are written in one transaction, after the tags and
 * artwork have been read.
 */
#include "services/music/music_index.h"

#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/core.h>
#include <sys/stat.h>

#include "core/app_error.h"
#include "services/media/media_kinds.h"
#include "services/music/music_artwork.h"
#include "services/metadata/text_decode.h"

namespace tessara::services::music {
namespace {

namespace fs = std::filesystem;

bool music_index_is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view leading_digits(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && music_index_is_ascii_digit(s[n])) ++n;
  return s.substr(0, n);
}

// Succeeds only when the whole text converts and fits T: 4294967296 as std::uint32_t gives nullopt
// rather than a wrapped value.
template <class T>
std::optional<T> parse_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

bool file_exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

struct CurrentRow {
  std::optional<std::int64_t> file_size;
  std::optional<std::int64_t> modified_at;
  std::optional<std::string> artwork_path;
  std::int64_t album_id = 0;
  std::string album_title;
};

// Unavailable rows count as none, so a file that comes back is read again in full and the upsert
// marks it available.
std::optional<CurrentRow> current_row(db::Connection& conn, const std::string& path_text) {
  auto st = conn.prepare_cached(
      "SELECT t.file_size,t.modified_at,t.artwork_path,t.album_id,a.title\n"
      "  FROM music_tracks t JOIN music_albums a ON a.id=t.album_id\n"
      "  WHERE t.path = ?1 AND t.is_available = 1");
  st.bind(1, path_text);
  if (!st.step()) return std::nullopt;
  return CurrentRow{st.get<std::optional<std::int64_t>>(0), st.get<std::optional<std::int64_t>>(1),
                    st.get<std::optional<std::string>>(2), st.get<std::int64_t>(3), st.get<std::string>(4)};
}

// Whether the stored artwork still holds: a managed copy that exists, or exactly what the folder
// search finds now.
bool artwork_settled(db::Connection& conn, const fs::path& library_root, const fs::path& path,
                     const CurrentRow& row) {
  // A managed copy is judged by its existence alone, without a folder search.
  if (row.artwork_path && is_managed_artwork_path(library_root, *row.artwork_path))
    return file_exists(*row.artwork_path);
  const auto found = find_folder_artwork(conn, path, row.album_title);
  // Nothing stored and nothing found also counts as settled. A picture that newly appears in the
  // folder differs from the stored value and leads to a new read.
  return found == row.artwork_path && (!row.artwork_path || file_exists(*row.artwork_path));
}

}  // namespace

std::optional<std::int64_t> parse_year(const std::optional<std::string>& year_text,
                                       const std::optional<std::string>& recording_date) {
  std::optional<std::int64_t> year;
  // A present year text hides the recording date in this pass even when it is unusable: "live"
  // with the date "2004-03" finds nothing here and gets 2004 from the fallback below.
  const std::optional<std::string>& text = year_text ? year_text : recording_date;
  if (text) {
    const std::string_view s = trim_unicode_start(*text);
    if (s.size() >= 4 && music_index_is_ascii_digit(s[0]) && music_index_is_ascii_digit(s[1]) && music_index_is_ascii_digit(s[2]) && music_index_is_ascii_digit(s[3]))
      year = parse_digits<std::int64_t>(s.substr(0, 4));
  }
  if (!year && recording_date) year = parse_digits<std::int64_t>(leading_digits(*recording_date));
  if (year && *year > 0) return year;
  return std::nullopt;
}

// "+7" gives 7 and "3/12" gives 3, while "+3/12" gives the fallback, because the sign is dropped
// only when digits alone follow it. 5000000000 does not fit 32 bits and gives the fallback too.
std::int64_t parse_number(const std::optional<std::string>& text, std::int64_t fallback) {
  if (!text) return fallback;
  std::string_view s = *text;
  std::string_view strict = s.substr(0, 1) == "+" ? s.substr(1) : s;
  if (!strict.empty() && leading_digits(strict).size() == strict.size()) {
    if (auto v = parse_digits<std::uint32_t>(strict)) return *v;
  }
  if (auto v = parse_digits<std::uint32_t>(leading_digits(s))) return *v;
  return fallback;
}

// The pointer leads into read.tags, so read must stay alive and unchanged while it is used.
const AudioTag* choose_tag(const AudioFileRead& read) {
  for (const auto& tag : read.tags) {
    if (tag.item(ItemKey::TrackTitle) || tag.item(ItemKey::TrackArtist) || tag.item(ItemKey::AlbumTitle)) return &tag;
  }
  for (const auto& tag : read.tags)
    if (tag.type == read.primary) return &tag;
  return read.tags.empty() ? nullptr : &read.tags.front();
}

TrackFields track_fields(const AudioTag* tag, const fs::path& path) {
  // Static, so that the lambda can return a reference when there is no tag.
  static const std::optional<std::string> kNone;
  auto item = [&](ItemKey key) -> const std::optional<std::string>& { return tag ? tag->item(key) : kNone; };
  TrackFields f;
  if (item(ItemKey::TrackTitle)) {
    f.title = *item(ItemKey::TrackTitle);
  } else {
    const std::string stem = path.stem().native();
    f.title = !stem.empty() && is_valid_utf8(stem) ? stem : std::string(kUntitled);
  }
  f.artist = item(ItemKey::TrackArtist).value_or(std::string(kUnknownArtist));
  // Must come after the artist, whose value, default included, it falls back on.
  f.album_artist = item(ItemKey::AlbumArtist).value_or(f.artist);
  f.album = item(ItemKey::AlbumTitle).value_or(std::string(kUnknownAlbum));
  f.genre = item(ItemKey::Genre);
  f.year = parse_year(item(ItemKey::Year), item(ItemKey::RecordingDate));
  f.disc_number = parse_number(item(ItemKey::DiscNumber), 1);
  f.track_number = parse_number(item(ItemKey::TrackNumber), 0);
  return f;
}

std::string album_key(const TrackFields& fields, std::string_view path_text) {
  // The path in the key keeps files without an album title apart instead of gathering them in one
  // album.
  if (fields.album == kUnknownAlbum) return fmt::format("untagged:{}", path_text);
  // Letter case does not split an album, but the year does: the same title with 1999 and without a
  // year makes two rows.
  return fmt::format("{}\x1f{}\x1f{}", unicode_lower(fields.album_artist), unicode_lower(fields.album),
                     fields.year.value_or(0));
}

std::int64_t album_id_for_key(db::Connection& conn, std::string_view key) {
  return conn.query_one<std::int64_t>("SELECT id FROM music_albums WHERE album_key = ?1", key);
}

void index_music_track(const db::LibraryContext& library, std::int64_t directory_id, const fs::path& path,
                       bool force) {
  if (!is_music_file(path)) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Size and time come from this second call; a file lost since the first is an IO error, not a
  // silent return.
  if (::stat(path.c_str(), &st) != 0) throw core::app_error_from_io(std::error_code(errno, std::system_category()));
  const std::int64_t file_size = st.st_size;
  // In milliseconds: 1700000000 s and 250000000 ns give 1700000000250. A time before 1970 stays
  // empty and is stored as NULL.
  std::optional<std::int64_t> modified_at;
  if (st.st_mtim.tv_sec >= 0)
    modified_at = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;

  auto conn = library.pool.get();
  const std::string path_text = from_utf8_lossy(path.native());

  const auto current = current_row(*conn, path_text);
  if (current) {
    // The artwork check runs first and its error is returned even when the file has changed.
    const bool settled = artwork_settled(*conn, library.root, path, *current);
    if (settled && !force && current->file_size == file_size && current->modified_at == modified_at) return;
  }

  std::optional<AudioFileRead> read = read_audio_file(path, true);
  std::optional<double> duration;
  // Kept from the first read, as the second one may replace read just to gain tags.
  if (read) duration = read->duration;
  if (!read || read->tags.empty()) {
    auto tags_only = read_audio_file(path, false);
    if (tags_only && !tags_only->tags.empty()) read = std::move(tags_only);
  }
  // Chosen only once read is final, since replacing read would leave the pointer dangling.
  const AudioTag* chosen = read ? choose_tag(*read) : nullptr;
  const TrackFields fields = track_fields(chosen, path);

  std::optional<std::string> artwork;
  if (read) artwork = extract_embedded_artwork(library.root, read->tags, chosen);
  if (!artwork) artwork = find_folder_artwork(*conn, path, fields.album);

  const std::string key = album_key(fields, path_text);

  db::Transaction tx(*conn);
  // The first track to create an album sets its title and artist; later ones only fill gaps: a
  // NULL genre takes Jazz, and a later Rock changes nothing.
  conn->execute(
      "INSERT INTO music_albums (album_key, title, artist, genre, year, artwork_path)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
      "ON CONFLICT(album_key) DO UPDATE SET\n"
      "genre = COALESCE(music_albums.genre, excluded.genre),\n"
      "year = COALESCE(music_albums.year, excluded.year),\n"
      "artwork_path = COALESCE(music_albums.artwork_path, excluded.artwork_path)",
      key, fields.album, fields.album_artist, fields.genre, fields.year, artwork);
  // Looked up by key because an upsert that takes the update path does not set last_insert_rowid.
  const std::int64_t album_id = album_id_for_key(*conn, key);
  // Unlike the album, an existing track takes the newly read values, empty ones included.
  // is_favorite is not in the list, so indexing a file again keeps its mark.
  conn->execute(
      "INSERT INTO music_tracks\n"
      "(path, directory_id, album_id, title, artist, album_artist, genre, year,\n"
      "disc_number, track_number, duration, file_size, modified_at, artwork_path, is_available)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 1)\n"
      "ON CONFLICT(path) DO UPDATE SET\n"
      "directory_id=excluded.directory_id, album_id=excluded.album_id,\n"
      "title=excluded.title, artist=excluded.artist, album_artist=excluded.album_artist,\n"
      "genre=excluded.genre, year=excluded.year, disc_number=excluded.disc_number,\n"
      "track_number=excluded.track_number, duration=excluded.duration,\n"
      "file_size=excluded.file_size, modified_at=excluded.modified_at,\n"
      "artwork_path=excluded.artwork_path, is_available=1",
      path_text, directory_id, album_id, fields.title, fields.artist, fields.album_artist, fields.genre, fields.year,
      fields.disc_number, fields.track_number, duration, file_size, modified_at, artwork);
  update_album_artwork(*conn, album_id);
  // New tags can move the track to another album; going from album 4 to 9 refreshes the artwork of
  // both.
  if (current && current->album_id != album_id) update_album_artwork(*conn, current->album_id);
  tx.commit();
}

}  // namespace tessara::services::music
