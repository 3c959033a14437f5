/*
 * Carries out one import, absorb or export over the selected directories and returns its report.
 * The request is checked first; then, under a process-wide lock, repeated selections are dropped,
 * the plan is made and its groups are handled one after another. Each group yields one result,
 * which is counted and stored, and the results are sorted at the end.
 */
#include "services/tag_files/sidecar_run.h"

#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/app_error.h"
#include "services/tag_files/sidecar_apply.h"

namespace tessara::services::tag_files {

// Every caller gets the same mutex, created on first use; C++ makes that initialisation
// thread-safe.
std::mutex& wd14_operation_lock() {
  static std::mutex lock;
  return lock;
}

namespace {

// Selections naming the same directory of the same library, "primary" and the primary's uuid
// being one library; the first spelling given is the one planned.
std::vector<DirectorySelection> distinct_selections(const db::LibraryRegistry& registry,
                                                    const std::vector<DirectorySelection>& selections) {
  std::set<std::pair<std::string, std::int64_t>> seen;
  std::vector<DirectorySelection> out;
  for (const DirectorySelection& s : selections) {
    // The normalized id serves only the comparison. For ("primary", 5) followed by the primary's
    // uuid with 5, the second insertion fails and only the first is kept, unchanged.
    if (seen.emplace(db::normalize_library_id(registry, s.library_id), s.directory_id).second) out.push_back(s);
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "; ";
    out += parts[i];
  }
  return out;
}

}  // namespace

SidecarReport run_wd14_operation(const db::LibraryRegistry& registry, SidecarOperation operation,
                                 const Wd14Request& request, const Wd14RunOptions& options) {
  // These checks come before the lock, so a malformed request is refused without waiting for a
  // running operation.
  if (request.directories.empty()) throw core::AppError::bad_request("Select at least one registered directory");
  if (request.directories.size() > kMaxWd14Directories) {
    throw core::AppError::bad_request(
        fmt::format("At most {} directories may be processed at once", kMaxWd14Directories));
  }
  if (request.overwrite && operation != SidecarOperation::Export) {
    throw core::AppError::bad_request("overwrite is only valid for export");
  }

  // Any failure below unwinds through the guard, so a failed run never blocks the next one.
  std::lock_guard held(wd14_operation_lock());

  const std::vector<DirectorySelection> selections = distinct_selections(registry, request.directories);
  SidecarReport report;
  report.operation = operation;
  // Counts distinct directories, which can be fewer than the request listed.
  report.summary.directories = selections.size();

  SidecarPlan plan = plan_sidecar_targets(registry, selections, options.plan);
  report.summary.media_candidates = plan.media_candidates;
  report.results = std::move(plan.results);

  // Set once outside the loop, so it is not refilled for each group.
  std::uint64_t query_budget = kWd14QueryBudget;
  for (const auto& [key, group] : plan.groups) {
    if (options.before_group) options.before_group(group);
    SidecarResult result;
    // Planning errors are decisive: neither the export nor the import step is called for such a
    // group, even if only one of its items is unsound.
    if (!group.errors.empty()) {
      result = make_sidecar_result(group, SidecarStatus::FailedValidation, 0, 0, joined(group.errors));
    } else if (operation == SidecarOperation::Export) {
      result = export_stem_group(registry, group, request.overwrite, options.steps);
    } else {
      result = import_stem_group(registry, group, operation == SidecarOperation::Absorb, query_budget, options.steps);
    }
    // Must come before the move below, which leaves `result` unspecified.
    count_result(report.summary, result);
    report.results.push_back(std::move(result));
  }
  sort_sidecar_results(report.results);
  return report;
}

}  // namespace tessara::services::tag_files
