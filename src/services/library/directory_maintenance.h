#pragma once
// On-demand maintenance of one watched directory's catalogue: verification against the disk and
// clean-up of rows whose files are gone. Blocking; meant for the blocking pool.
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/library.h"
#include "services/library/file_tracker.h"

namespace tessara::services {

inline constexpr const char* kDirectoriesLogTarget = "tessara_lib::routes::directories";

// The watched folder's stored path text; NotFound "Directory not found" when the library has no
// such row (or it cannot be read), "Connection pool error: {}" when no connection is free.
std::string require_directory_path(const db::LibraryContext& library, std::int64_t directory_id);

// NotFound "Directory not found" unless every id has a row in the library's watch_directories.
// Nothing is opened or created for the directories themselves.
void require_directories(const db::LibraryContext& library, const std::vector<std::int64_t>& directory_ids);

// {"deleted","directory_id","drive_offline","verified"} of the verify pass over the directory's
// files. Throws "Directory not found" and the pass's errors; disabled directories are verified too.
core::Json run_directory_verification(const db::LibraryContext& library, std::int64_t directory_id,
                                      const VerifyOptions& options = {});

// {"directory_id","message":"Removed {} records for missing files","removed"}: rows of files that
// cannot be read are removed, rows of a drive that is away are kept.
core::Json run_deleted_file_cleanup(const db::LibraryContext& library, std::int64_t directory_id,
                                    const MountRoots& mounts = {});

}  // namespace tessara::services
