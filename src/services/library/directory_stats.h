#pragma once
// Small queries several parts share: a watched directory's media-kind flags, the counts the scan
// stores as its statistics, and per-image lookups used when files are removed or replaced.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/library.h"
#include "db/sqlite.h"

namespace tessara::services {

struct DirectoryMediaFlags {
  bool show_images = true;
  bool show_videos = true;
  bool show_music = true;
};

// From library.db's watch_directories. Throws "Connection pool error: {}" or "Database error: {}"
// ("Database error: Query returned no rows" for an unknown id).
DirectoryMediaFlags directory_media_flags(const db::LibraryContext& library, std::int64_t directory_id);

// On a connection of one directory database; SQLite's errors are thrown unchanged (DbError) and
// the caller decides what they mean.
std::int64_t count_images(db::Connection& conn);
std::int64_t count_tagged_images(db::Connection& conn);
std::int64_t count_favorite_images(db::Connection& conn);
std::int64_t count_image_files(db::Connection& conn, std::int64_t image_id);
// The image's file_hash; no row and a NULL value are errors.
std::string image_file_hash(db::Connection& conn, std::int64_t image_id);

// On library.db: (path, artwork_path) of the directory's available tracks that have artwork. The
// listing stops at the first row that cannot be read and throws its error.
std::vector<std::pair<std::string, std::string>> tracks_with_artwork(db::Connection& conn, std::int64_t directory_id);

}  // namespace tessara::services
