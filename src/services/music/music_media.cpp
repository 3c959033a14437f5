#include "services/music/music_media.h"

#include <optional>
#include <string>
#include <system_error>

#include "core/app_error.h"
#include "services/music/music_catalogue.h"

namespace tessara::services::music {

std::filesystem::path track_media_path(const db::LibraryContext& library, std::int64_t track_id, TrackMediaKind kind) {
  const bool file = kind == TrackMediaKind::File;
  std::optional<std::string> path;
  {
    auto conn = library.pool.get();
    auto st = conn->prepare_cached(
        file ? "SELECT t.path FROM music_tracks t WHERE t.id=?1 AND t.is_available=1"
             : "SELECT COALESCE(t.artwork_path,a.artwork_path) FROM music_tracks t JOIN music_albums a ON "
               "a.id=t.album_id WHERE t.id=?1 AND t.is_available=1");
    st.bind(1, track_id);
    if (st.step()) path = st.get<std::optional<std::string>>(0);
  }
  if (!path) throw core::AppError::not_found(std::string(file ? kTrackNotFound : kArtworkUnavailable));
  std::error_code ec;
  const std::filesystem::path p(*path);
  if (!std::filesystem::is_regular_file(p, ec)) throw core::AppError::not_found(std::string(kFileUnavailable));
  return p;
}

void set_track_favorite(const db::LibraryContext& library, std::int64_t track_id, bool is_favorite) {
  auto conn = library.pool.get();
  if (conn->execute("UPDATE music_tracks SET is_favorite=?1 WHERE id=?2", is_favorite ? 1 : 0, track_id) == 0)
    throw core::AppError::not_found(std::string(kTrackNotFound));
}

}  // namespace tessara::services::music
