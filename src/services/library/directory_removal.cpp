/*
 * Takes watched directories out of a library and clears repeated registrations of one path.
 * remove_watch_directories does the full removal: it reads image count, hashes and tag use from
 * the directory's own database, retires the music, then retires that database and deletes the row.
 * That order is needed because the hashes and tag tallies come from the database being retired.
 * The two duplicate routines share the later steps only. Just the music step runs in a transaction
 * here; the other changes take effect one by one.
 */
#include "services/library/directory_removal.h"

#include <unordered_set>

#include "core/app_error.h"
#include "db/directory_db.h"
#include "services/media/thumbnails.h"
#include "services/music/music_artwork.h"

namespace tessara::services {
namespace {

// cleaned tells that the hash and tag steps were run, even if one of them failed partway. It stays
// false when images are kept or the database is absent or cannot be opened.
struct DirectoryImages {
  std::int64_t count = 0;
  bool cleaned = false;
};

// Counts the directory's images and, unless they are kept, collects their hashes and takes their
// tag use off library.db's counts. Every failure here only leaves less counted or cleaned.
DirectoryImages release_directory_images(const db::LibraryContext& library, db::Connection& main,
                                         std::int64_t directory_id, bool keep_images,
                                         std::vector<std::string>& hashes) {
  DirectoryImages out;
  if (!db::directory_db_exists(library.directory_dbs.directories(), directory_id)) return out;
  // Declared in this order so that the connection is destroyed before the pool it came from. Both
  // are gone when the function returns, before the caller retires the database files.
  std::optional<db::DbPool> pool;
  std::optional<db::PooledConnection> conn;
  try {
    pool = db::directory_db_pool(library.directory_dbs, directory_id);
    conn.emplace(pool->get());
  } catch (const std::exception&) {
    return out;
  }
  // Count, hashes and tags are guarded separately: a failed count leaves 0 and the later steps
  // still run.
  try {
    out.count = (*conn)->query_one<std::int64_t>("SELECT COUNT(*) FROM images");
  } catch (const std::exception&) {
  }
  if (keep_images) return out;
  try {
    auto st = (*conn)->prepare("SELECT file_hash FROM images WHERE file_hash IS NOT NULL");
    while (st.step())
      if (st.column_type(0) == db::ColumnType::Text) hashes.push_back(st.get<std::string>(0));
  } catch (const std::exception&) {
  }
  // The tallies come from the directory database and are applied to library.db through main. If
  // reading breaks off, those already gathered are still subtracted.
  std::vector<std::pair<std::int64_t, std::int64_t>> tag_counts;
  try {
    auto st = (*conn)->prepare("SELECT tag_id, COUNT(image_id) FROM image_tags GROUP BY tag_id");
    while (st.step()) {
      if (st.column_type(0) != db::ColumnType::Integer) continue;
      tag_counts.emplace_back(st.get<std::int64_t>(0), st.get<std::int64_t>(1));
    }
  } catch (const std::exception&) {
  }
  for (const auto& [tag_id, count] : tag_counts) {
    try {
      // A tag with post_count 5 and a tally of 8 ends at 0, not -3.
      main.execute("UPDATE tags SET post_count = MAX(0, post_count - ?1) WHERE id = ?2", count, tag_id);
    } catch (const std::exception&) {
    }
  }
  out.cleaned = true;
  return out;
}

}  // namespace

void remove_directory_data(const db::LibraryContext& library, std::int64_t directory_id) {
  auto conn = library.pool.get();
  db::Transaction tx(*conn);

  // The albums have to be read before the UPDATE below: the query looks for is_available = 1, and
  // afterwards it would find none of this directory's tracks.
  std::vector<std::int64_t> albums;
  {
    auto st = conn->prepare_cached(
        "SELECT DISTINCT album_id FROM music_tracks WHERE directory_id=?1 AND is_available=1");
    st.bind(1, directory_id);
    while (st.step()) albums.push_back(st.get<std::int64_t>(0));
  }
  conn->execute("UPDATE music_tracks SET is_available = 0 WHERE directory_id = ?1", directory_id);
  // Runs after the UPDATE on the same connection, so the artwork is worked out with this
  // directory's tracks already unavailable.
  for (std::int64_t album_id : albums) music::update_album_artwork(*conn, album_id);
  tx.commit();
}

core::Json remove_watch_directories(const db::LibraryContext& library, const std::vector<std::int64_t>& directory_ids,
                                    bool keep_images) {
  core::Json out = core::Json::object();
  // This is the number of ids passed in, not of rows deleted, so an id without a row still counts.
  out["deleted"] = directory_ids.size();
  out["image_count"] = 0;
  out["images_removed"] = false;
  if (directory_ids.empty()) return out;

  // This connection stays checked out for the whole loop while remove_directory_data takes another
  // from the same pool.
  auto main = library.pool.get();
  std::vector<std::string> hashes;
  std::int64_t images = 0;
  bool images_removed = false;
  for (std::int64_t id : directory_ids) {
    const DirectoryImages released = release_directory_images(library, *main, id, keep_images, hashes);
    images += released.count;
    images_removed = images_removed || released.cleaned;
    remove_directory_data(library, id);
    try {
      db::retire_directory_db(library.directory_dbs, id);
    } catch (const std::exception&) {
      // the files stay behind; the registration still goes
    }
    main->execute("DELETE FROM watch_directories WHERE id = ?1", id);
  }
  for (const std::string& hash : hashes) remove_thumbnail(library.root, hash);

  out["image_count"] = images;
  out["images_removed"] = images_removed;
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> list_directory_paths(const db::LibraryContext& library) {
  auto conn = library.pool.get();
  auto st = conn->prepare("SELECT path, id FROM watch_directories");
  std::vector<std::pair<std::string, std::int64_t>> out;
  while (st.step()) {
    if (st.column_type(0) != db::ColumnType::Text || st.column_type(1) != db::ColumnType::Integer) continue;
    out.emplace_back(st.get<std::string>(0), st.get<std::int64_t>(1));
  }
  return out;
}

// Each step has its own try, so a failure in the music or database step does not keep the row from
// being deleted. Only the last step decides the result; an id without a row gives false.
bool remove_duplicate_registration(const db::LibraryContext& library, std::int64_t directory_id) {
  try {
    remove_directory_data(library, directory_id);
  } catch (const std::exception&) {
  }
  try {
    db::retire_directory_db(library.directory_dbs, directory_id);
  } catch (const std::exception&) {
  }
  try {
    auto conn = library.pool.get();
    return conn->execute("DELETE FROM watch_directories WHERE id = ?1", directory_id) > 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::int64_t remove_same_library_duplicates(const db::LibraryContext& library) {
  auto conn = library.pool.get();
  std::vector<std::int64_t> doomed;
  {
    // The ids are collected first, so this statement is finished before rows of the table it reads
    // are deleted.
    auto st = conn->prepare(
        "SELECT id, path FROM watch_directories WHERE path IN ("
        "SELECT path FROM watch_directories GROUP BY path HAVING COUNT(*) > 1) ORDER BY path, id");
    std::unordered_set<std::string> seen;
    while (st.step()) {
      if (st.column_type(0) != db::ColumnType::Integer || st.column_type(1) != db::ColumnType::Text) continue;
      // Ordering by path and id brings the lowest id of a path first. With ids 3, 7 and 9 on one
      // path, 3 enters seen and is kept, while 7 and 9 are doomed.
      if (!seen.insert(st.get<std::string>(1)).second) doomed.push_back(st.get<std::int64_t>(0));
    }
  }
  for (std::int64_t id : doomed) {
    remove_directory_data(library, id);
    try {
      db::retire_directory_db(library.directory_dbs, id);
    } catch (const std::exception&) {
    }
    conn->execute("DELETE FROM watch_directories WHERE id = ?1", id);
  }
  return static_cast<std::int64_t>(doomed.size());
}

}  // namespace tessara::services
