/*
 * Resolves a track id to a file on disk and sets the favourite flag, treating tracks outside the
 * visible folders as missing.
 */
#include "services/music/music_media.h"

#include <optional>
#include <string>
#include <system_error>

#include "core/app_error.h"
#include "services/music/music_catalogue.h"

namespace tessara::services::music {

std::filesystem::path track_media_path(const db::LibraryContext& library, std::int64_t track_id, TrackMediaKind kind,
                                       std::string_view visible_folders) {
  const bool file = kind == TrackMediaKind::File;
  std::optional<std::string> path;
  {
    // The block ends the use of the pooled connection before the disk is checked.
    auto conn = library.pool.get();
    std::string sql = file ? "SELECT t.path FROM music_tracks t WHERE t.id=?1 AND t.is_available=1"
                           : "SELECT COALESCE(t.artwork_path,a.artwork_path) FROM music_tracks t JOIN music_albums a ON "
                             "a.id=t.album_id WHERE t.id=?1 AND t.is_available=1";
    sql += visible_folder_condition("t.directory_id", visible_folders);
    auto st = conn->prepare_cached(sql);
    st.bind(1, track_id);
    // A row whose artwork is NULL leaves path empty, just as no row does, so both end in the same
    // NotFound.
    if (st.step()) path = st.get<std::optional<std::string>>(0);
  }
  if (!path) throw core::AppError::not_found(std::string(file ? kTrackNotFound : kArtworkUnavailable));
  std::error_code ec;
  const std::filesystem::path p(*path);
  // With ec, a failed check gives false instead of a filesystem exception and becomes NotFound.
  if (!std::filesystem::is_regular_file(p, ec)) throw core::AppError::not_found(std::string(kFileUnavailable));
  return p;
}

void set_track_favorite(const db::LibraryContext& library, std::int64_t track_id, bool is_favorite,
                        std::string_view visible_folders) {
  auto conn = library.pool.get();
  const std::string sql =
      "UPDATE music_tracks SET is_favorite=?1 WHERE id=?2" + visible_folder_condition("directory_id", visible_folders);
  // SQLite counts matched rows, so setting the flag to the value it already has is no error.
  if (conn->execute(sql, is_favorite ? 1 : 0, track_id) == 0)
    throw core::AppError::not_found(std::string(kTrackNotFound));
}

}  // namespace tessara::services::music
