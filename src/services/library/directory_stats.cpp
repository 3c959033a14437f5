/*
 * Holds the small queries that other directory code shares. directory_media_flags takes its own
 * connection from the library's pool; the others run on the connection they are given. The image
 * counts have no directory filter, so they cover the whole database behind that connection.
 */
#include "services/library/directory_stats.h"

namespace tessara::services {

DirectoryMediaFlags directory_media_flags(const db::LibraryContext& library, std::int64_t directory_id) {
  auto conn = library.pool.get();
  auto st = conn->prepare_cached("SELECT show_images, show_videos, show_music FROM watch_directories WHERE id = ?1");
  st.bind(1, directory_id);
  // An unknown id is an error here, not a set of default flags.
  if (!st.step()) throw db::Connection::no_rows_error();
  return DirectoryMediaFlags{st.get<bool>(0), st.get<bool>(1), st.get<bool>(2)};
}

std::int64_t count_images(db::Connection& conn) {
  return conn.query_one<std::int64_t>("SELECT COUNT(*) FROM images");
}

std::int64_t count_tagged_images(db::Connection& conn) {
  // DISTINCT counts an image with five tags once.
  return conn.query_one<std::int64_t>("SELECT COUNT(DISTINCT image_id) FROM image_tags");
}

std::int64_t count_favorite_images(db::Connection& conn) {
  return conn.query_one<std::int64_t>("SELECT COUNT(*) FROM images WHERE is_favorite = 1");
}

std::int64_t count_image_files(db::Connection& conn, std::int64_t image_id) {
  return conn.query_one<std::int64_t>("SELECT COUNT(*) FROM image_files WHERE image_id = ?1", image_id);
}

std::string image_file_hash(db::Connection& conn, std::int64_t image_id) {
  // Needs a matching row; delete_image in the repair catches the error when the hash cannot be
  // read.
  return conn.query_one<std::string>("SELECT file_hash FROM images WHERE id = ?1", image_id);
}

std::vector<std::pair<std::string, std::string>> tracks_with_artwork(db::Connection& conn, std::int64_t directory_id) {
  auto st = conn.prepare_cached(
      "SELECT path, artwork_path FROM music_tracks "
      "WHERE directory_id = ?1 AND is_available = 1 AND artwork_path IS NOT NULL");
  st.bind(1, directory_id);
  std::vector<std::pair<std::string, std::string>> out;
  while (st.step()) out.emplace_back(st.get<std::string>(0), st.get<std::string>(1));
  return out;
}

}  // namespace tessara::services
