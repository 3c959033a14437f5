/*
 * Compares catalogue rows with the disk and removes or marks those whose file is gone. Image rows
 * live in a directory's own database, reached through directory_connection, while music tracks
 * live in the primary pool. The single-path removals all end in remove_file_row; the sweep in
 * clean_missing_files has its own loop, and both use missing_files_delete_image when an image
 * loses its last file.
 */
#include "services/library/missing_files.h"

#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "core/app_error.h"
#include "db/directory_db.h"
#include "services/library/curation.h"
#include "services/library/directory_stats.h"
#include "services/library/file_tracker.h"
#include "services/media/media_kinds.h"
#include "services/music/music_artwork.h"
#include "services/metadata/text_decode.h"
#include "services/media/thumbnails.h"

namespace tessara::services {
namespace {

// An AppError passes unchanged and any other failure to get the pool becomes an internal AppError.
// Taking the connection lies outside the try, so its errors are not rewrapped.
db::PooledConnection directory_connection(const db::LibraryContext& library, std::int64_t directory_id) {
  std::optional<db::DbPool> pool;
  try {
    pool = db::directory_db_pool(library.directory_dbs, directory_id);
  } catch (const core::AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw core::AppError::internal(e.what());
  }
  return pool->get();
}

// Removes the image row (its remaining file and tag rows go with it by cascade) and its thumbnail.
void missing_files_delete_image(db::Connection& conn, const std::filesystem::path& library_root, std::int64_t image_id) {
  // The thumbnail is found by the image's hash, which is read from the row, so this has to come
  // before the DELETE.
  try {
    remove_thumbnail(library_root, image_file_hash(conn, image_id));
  } catch (const std::exception&) {
    // without a readable hash there is no thumbnail to name
  }
  conn.execute("DELETE FROM images WHERE id = ?1", image_id);
}


// Tests only that stat succeeds. It follows links, so a link whose target is gone counts as
// missing.
bool missing_files_readable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::int64_t clean_missing_files(const db::LibraryContext& library, std::int64_t directory_id,
                                 const MountRoots& mounts) {
  auto conn = directory_connection(library, directory_id);
  std::int64_t removed = 0;
  // Each row is handled on its own without a surrounding transaction, so a failure midway leaves
  // the earlier removals in place.
  for (const FileRow& row : list_checkable_file_rows(*conn)) {
    const std::filesystem::path path(row.path);
    if (missing_files_readable(path)) continue;
    // Asked only once stat has failed: an absent file on a drive that is away keeps its row.
    if (check_file_availability(path, mounts) == FileAvailability::DriveOffline) continue;
    std::optional<std::int64_t> files;
    try {
      files = conn->query_one<std::int64_t>("SELECT COUNT(*) FROM image_files WHERE image_id = ?1", row.image_id);
    } catch (const std::exception&) {
      // taken as none: the image goes with this row
    }
    // The count includes the current row, so below 2 means it is the last. With two missing files,
    // the first sees 2 and loses only its file row; the second sees 1 and takes the image along.
    // The DELETE below then finds nothing, as the cascade has removed the row, but it still counts
    // as removed.
    if (!files || *files < 2) missing_files_delete_image(*conn, library.root, row.image_id);
    conn->execute("DELETE FROM image_files WHERE id = ?1", row.id);
    ++removed;
  }
  return removed;
}

void remove_file_row(db::Connection& conn, const std::filesystem::path& library_root, std::string_view path) {
  std::int64_t id = 0;
  std::int64_t image_id = 0;
  try {
    auto st = conn.prepare_cached("SELECT id, image_id FROM image_files WHERE original_path = ?1");
    st.bind(1, path);
    if (!st.step()) return;
    id = st.get<std::int64_t>(0);
    image_id = st.get<std::int64_t>(1);
  } catch (const std::exception&) {
    return;  // nothing known about this path
  }
  std::optional<std::int64_t> others;
  try {
    // Leaves out the row itself, unlike the count in clean_missing_files, so here anything above 0
    // keeps the image.
    others = conn.query_one<std::int64_t>("SELECT COUNT(*) FROM image_files WHERE image_id = ?1 AND id != ?2",
                                          image_id, id);
  } catch (const std::exception&) {
    // taken as none: the image goes with this row
  }
  conn.execute("DELETE FROM image_files WHERE id = ?1", id);
  if (others && *others > 0) return;
  missing_files_delete_image(conn, library_root, image_id);
}

void handle_file_removed(const db::LibraryContext& library, std::string_view removed_path, std::int64_t directory_id) {
  auto conn = directory_connection(library, directory_id);
  remove_file_row(*conn, library.root, removed_path);
}

bool handle_watched_file_removed(const db::LibraryContext& library, std::string_view path, std::int64_t directory_id,
                                 bool only_if_gone) {
  auto conn = directory_connection(library, directory_id);
  // Checked and removed under the directory's write lock: a discard or restore lists its names
  // before it writes its rows, and its writes wait for this transaction.
  db::Transaction tx(*conn, db::Transaction::Mode::Immediate);
  // Tested inside the transaction; tested earlier, a move could begin between the answer and the
  // removal.
  if (curation_moving(path)) return false;
  if (only_if_gone) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link now at the path does not count as the file
    // being back. The copy to std::string supplies the terminating zero that a string_view lacks.
    if (::lstat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return false;
  }
  remove_file_row(*conn, library.root, path);
  tx.commit();
  // Also true for a path without a row: it says the removal was not held back, not that something
  // was deleted.
  return true;
}

void mark_missing_music_tracks(const db::LibraryContext& library, std::int64_t directory_id) {
  auto conn = library.pool.get();
  // Paths are collected first so that the SELECT is finished before the rows it filters on are
  // updated.
  std::vector<std::string> paths;
  {
    auto st = conn->prepare("SELECT path FROM music_tracks WHERE directory_id = ?1 AND is_available = 1");
    st.bind(1, directory_id);
    while (st.step()) {
      try {
        paths.push_back(st.get<std::string>(0));
      } catch (const std::exception&) {
        // a row whose path cannot be read is passed over
      }
    }
  }
  for (const std::string& p : paths) {
    struct stat st {};
    // stat follows links, so a track reached through a link to a regular file stays available.
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) continue;
    mark_music_track_unavailable(library, p);
  }
}

void mark_music_track_unavailable(const db::LibraryContext& library, const std::filesystem::path& path) {
  if (!is_music_file(path)) return;
  auto conn = library.pool.get();
  const std::string path_text = from_utf8_lossy(path.native());
  db::Transaction tx(*conn);
  // Empty when no track has this path; the UPDATE then matches nothing and no artwork is
  // recomputed.
  const auto album_id = conn->query_optional<std::int64_t>("SELECT album_id FROM music_tracks WHERE path=?1", path_text);
  conn->execute("UPDATE music_tracks SET is_available = 0 WHERE path = ?1", path_text);
  // Runs after the UPDATE on the same connection, so it already sees the track as unavailable.
  if (album_id) music::update_album_artwork(*conn, *album_id);
  tx.commit();
}

}  // namespace tessara::services
