/*
 * Compares the file rows of one directory database with the disk and updates or deletes them.
 * verify_directory_files first collects the rows, then lets check_file_availability sort each path
 * into one of three outcomes and applies the matching statements. Deleting hinges on telling a
 * missing file from an absent drive, which is judged by the nearest ancestor folder that still
 * exists.
 */
#include "services/library/file_tracker.h"

#include <optional>
#include <string>

#include <sys/stat.h>

#include "core/app_error.h"
#include "db/directory_db.h"
#include "services/library/directory_stats.h"
#include "services/media/file_identity.h"
#include "services/media/thumbnails.h"

namespace tessara::services {
namespace {

// Tests that the path can be reached, not that its content can be opened. stat follows links, so a
// dangling link gives false, as does a parent folder that may not be searched.
bool file_tracker_readable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// "/mnt/" has an empty last component and is cut to "/mnt", so both spellings compare equal. The
// root "/" has no relative part and stays as it is.
std::filesystem::path without_trailing_separator(std::filesystem::path p) {
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// A mount root itself or a folder directly inside one.
bool is_mount_folder(const std::filesystem::path& folder, const MountRoots& mounts) {
  const auto f = without_trailing_separator(folder);
  for (const auto& root : mounts.roots) {
    const auto r = without_trailing_separator(root);
    if (f == r || f.parent_path() == r) return true;
  }
  return false;
}

}  // namespace

std::vector<FileRow> list_checkable_file_rows(db::Connection& conn) {
  auto st = conn.prepare("SELECT id, image_id, original_path FROM image_files WHERE file_status != 'drive_offline'");
  // Collected in full before returning, so no read cursor is open on image_files while the caller
  // deletes from it.
  std::vector<FileRow> rows;
  for (;;) {
    try {
      if (!st.step()) break;
    } catch (const std::exception&) {
      break;  // what was listed so far is checked
    }
    try {
      rows.push_back(FileRow{st.get<std::int64_t>(0), st.get<std::int64_t>(1), st.get<std::string>(2)});
    } catch (const std::exception&) {
      // a row whose columns cannot be read is passed over
    }
  }
  return rows;
}

std::string_view file_availability_text(FileAvailability a) {
  switch (a) {
    case FileAvailability::Available:
      return "available";
    case FileAvailability::Missing:
      return "missing";
    case FileAvailability::DriveOffline:
      break;
  }
  return "drive_offline";
}

FileAvailability check_file_availability(const std::filesystem::path& path, const MountRoots& mounts) {
  if (file_tracker_readable(path)) return FileAvailability::Available;
  // Climbs until a folder exists. For /media/user/disk/a.jpg with the disk away, /media/user/disk
  // fails and /media/user exists directly inside /media, so the drive is offline. For a lost
  // /home/user/pics/a.jpg, the existing pics folder is no mount folder, so the file is missing.
  std::filesystem::path current = path;
  for (;;) {
    if (!current.has_relative_path()) return FileAvailability::DriveOffline;  // only a root is left
    std::filesystem::path parent = current.parent_path();
    if (parent == current) return FileAvailability::DriveOffline;
    // Reaching the root without finding a folder counts as offline, which keeps the rows:
    // /pics/a.jpg with /pics gone ends here.
    if (parent.empty() || parent == parent.root_path()) return FileAvailability::DriveOffline;
    if (file_tracker_readable(parent)) return is_mount_folder(parent, mounts) ? FileAvailability::DriveOffline : FileAvailability::Missing;
    current = std::move(parent);
  }
}

VerifySummary verify_directory_files(const db::LibraryContext& library, std::int64_t directory_id,
                                     const VerifyOptions& options) {
  std::optional<db::DbPool> pool;
  try {
    pool = db::directory_db_pool(library.directory_dbs, directory_id);
  } catch (const core::AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw core::AppError::internal(e.what());
  }
  auto conn = pool->get();
  VerifySummary summary;
  for (const FileRow& row : list_checkable_file_rows(*conn)) {
    switch (check_file_availability(row.path, options.mounts)) {
      case FileAvailability::Available:
        conn->execute("UPDATE image_files SET file_exists = 1, file_status = 'available' WHERE id = ?1", row.id);
        ++summary.verified;
        break;
      case FileAvailability::Missing: {
        std::optional<std::int64_t> others;
        try {
          // Counted without the row itself. When both files of an image are gone, the first visit
          // finds 1 and leaves the image, and the second finds 0 and removes it.
          others = conn->query_one<std::int64_t>("SELECT COUNT(*) FROM image_files WHERE image_id = ?1 AND id != ?2",
                                                 row.image_id, row.id);
        } catch (const std::exception&) {
          // taken as none: the image goes with this row
        }
        conn->execute("DELETE FROM image_files WHERE id = ?1", row.id);
        if (!others || *others == 0) {
          try {
            // The hash is stored in the images row, so it has to be read before that row is
            // deleted. A failure here does not stop the deletion.
            remove_thumbnail(library.root, image_file_hash(*conn, row.image_id));
          } catch (const std::exception&) {
          }
          conn->execute("DELETE FROM images WHERE id = ?1", row.image_id);
        }
        ++summary.deleted;
        break;
      }
      case FileAvailability::DriveOffline: {
        const auto stamp = system_time_to_rfc3339(options.now ? options.now() : core::now_utc());
        conn->execute("UPDATE image_files SET file_status = 'drive_offline', last_verified_at = ?1 WHERE id = ?2",
                      stamp, row.id);
        ++summary.drive_offline;
        break;
      }
    }
  }
  return summary;
}

}  // namespace tessara::services
