#pragma once
// Whether catalogued files are still on disk. Watched folders may live on removable or network
// drives, so a file that cannot be read is not necessarily gone: when its whole drive is away the
// file is `drive_offline` and its rows are kept; only a file missing from a reachable folder is
// `missing`.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "db/library.h"

namespace tessara::services {

enum class FileAvailability { Available, Missing, DriveOffline };

// "available", "missing", "drive_offline" (the file_status words).
std::string_view file_availability_text(FileAvailability a);

// Where removable drives are mounted. When the nearest existing ancestor of a missing file is "/",
// one of these folders or a folder directly inside one (/media/$USER), the drive is taken to be
// away: an unplugged disk's mount folder disappears while /media/$USER stays.
struct MountRoots {
  std::vector<std::filesystem::path> roots{"/media", "/run/media", "/mnt"};
};

FileAvailability check_file_availability(const std::filesystem::path& path, const MountRoots& mounts = {});

struct VerifySummary {
  std::int64_t verified = 0;
  std::int64_t deleted = 0;
  std::int64_t drive_offline = 0;
};

struct VerifyOptions {
  MountRoots mounts;
  // The clock behind last_verified_at; empty means now.
  std::function<core::SystemTime()> now;
};

// A file row to check against the disk.
struct FileRow {
  std::int64_t id;
  std::int64_t image_id;
  std::string path;
};

// The directory database's file rows not marked 'drive_offline'. A failing step ends the list with
// what was read so far; a row whose columns cannot be read is passed over.
std::vector<FileRow> list_checkable_file_rows(db::Connection& conn);

// Brings one directory's file rows in line with the disk: present files are marked available,
// missing ones removed (with their image and thumbnail when no other file of it remains), files on
// an offline drive marked 'drive_offline' with last_verified_at. Rows already marked offline are
// not visited. Throws AppError: the directory database's failure, "Connection pool error: {}",
// "Database error: {}" (earlier rows keep their changes).
VerifySummary verify_directory_files(const db::LibraryContext& library, std::int64_t directory_id,
                                     const VerifyOptions& options = {});

}  // namespace tessara::services
