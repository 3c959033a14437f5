#pragma once
// One whole tag-file run (import, absorb or export) over the selected directories: the request's
// checks, one run at a time in the process, planning, every group in key order, the counters and
// the sorted results. Blocking: the caller runs it as one job on the blocking pool.
#include <functional>
#include <mutex>

#include "db/library.h"
#include "services/tag_files/sidecar_groups.h"
#include "services/tag_files/sidecar_planning.h"
#include "services/tag_files/sidecar_records.h"

namespace tessara::services::tag_files {

inline constexpr std::size_t kMaxWd14Directories = 100;

// Held for the whole of a run, from planning to the last group, whatever the operation or library.
std::mutex& wd14_operation_lock();

struct Wd14RunOptions {
  PlanOptions plan;
  SidecarStepOptions steps;
  // Called before each group is handled (tests hold or fail a run there).
  std::function<void(const StemGroup&)> before_group;
};

// Throws AppError for a refused request or a failed plan; failures of single groups are results.
SidecarReport run_wd14_operation(const db::LibraryRegistry& registry, SidecarOperation operation,
                                 const Wd14Request& request, const Wd14RunOptions& options = {});

}  // namespace tessara::services::tag_files
