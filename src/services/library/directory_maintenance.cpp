/*
 * Guards and reports for on-demand maintenance of a watched directory. Both run functions first
 * look the directory up in the library's table, then hand the work to a pass in another module and
 * turn its result into a JSON answer.
 */
#include "services/library/directory_maintenance.h"

#include <fmt/core.h>

#include "core/app_error.h"
#include "services/library/missing_files.h"

namespace tessara::services {

std::string require_directory_path(const db::LibraryContext& library, std::int64_t directory_id) {
  // Taken outside the try block, so a pool failure leaves as its own error and is not turned into
  // "Directory not found".
  auto conn = library.pool.get();
  std::optional<std::string> path;
  try {
    path = conn->query_optional<std::string>("SELECT path FROM watch_directories WHERE id = ?1", directory_id);
  } catch (const std::exception&) {
    // an unreadable row is as good as none
  }
  if (!path) throw core::AppError::not_found("Directory not found");
  return *path;
}

void require_directories(const db::LibraryContext& library, const std::vector<std::int64_t>& directory_ids) {
  // An empty list passes without taking a connection.
  if (directory_ids.empty()) return;
  auto conn = library.pool.get();
  for (std::int64_t id : directory_ids) {
    // Stops at the first id without a row. Unlike the lookup above, a failing query is not caught
    // here and reaches the caller.
    if (!conn->query_optional<std::int64_t>("SELECT id FROM watch_directories WHERE id = ?1", id))
      throw core::AppError::not_found("Directory not found");
  }
}

core::Json run_directory_verification(const db::LibraryContext& library, std::int64_t directory_id,
                                      const VerifyOptions& options) {
  require_directory_path(library, directory_id);
  const VerifySummary s = verify_directory_files(library, directory_id, options);
  core::Json out = core::Json::object();
  out["deleted"] = s.deleted;
  out["directory_id"] = directory_id;
  out["drive_offline"] = s.drive_offline;
  out["verified"] = s.verified;
  return out;
}

core::Json run_deleted_file_cleanup(const db::LibraryContext& library, std::int64_t directory_id,
                                    const MountRoots& mounts) {
  // Called for its check alone; the returned path is dropped.
  require_directory_path(library, directory_id);
  const std::int64_t removed = clean_missing_files(library, directory_id, mounts);
  core::Json out = core::Json::object();
  out["directory_id"] = directory_id;
  out["message"] = fmt::format("Removed {} records for missing files", removed);
  out["removed"] = removed;
  return out;
}

}  // namespace tessara::services
