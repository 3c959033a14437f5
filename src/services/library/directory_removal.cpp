#include "services/library/directory_removal.h"

#include <vector>

#include "services/music/music_artwork.h"

namespace tessara::services {

void remove_directory_data(const db::LibraryContext& library, std::int64_t directory_id) {
  auto conn = library.pool.get();
  db::Transaction tx(*conn);

  std::vector<std::int64_t> albums;
  {
    auto st = conn->prepare_cached(
        "SELECT DISTINCT album_id FROM music_tracks WHERE directory_id=?1 AND is_available=1");
    st.bind(1, directory_id);
    while (st.step()) albums.push_back(st.get<std::int64_t>(0));
  }
  conn->execute("UPDATE music_tracks SET is_available = 0 WHERE directory_id = ?1", directory_id);
  for (std::int64_t album_id : albums) music::update_album_artwork(*conn, album_id);
  tx.commit();
}

}  // namespace tessara::services
