/*
 * Hands one directory's check to verify_directory_files and logs the three counts it returns; a
 * missing directory id or an exception leaves before anything is logged.
 */
#include "services/tasks/verify_files.h"

#include "core/log.h"
#include "services/tasks/task_types.h"

namespace tessara::services {

void run_file_verification(std::optional<std::int64_t> directory_id, const db::LibraryHandle& library) {
  if (!directory_id) return;
  const VerifySummary summary = verify_directory_files(*library, *directory_id);
  core::log::info(kTaskQueueLogTarget, "[TaskQueue] Verify complete: {} verified, {} deleted, {} offline",
                  summary.verified, summary.deleted, summary.drive_offline);
}

}  // namespace tessara::services
