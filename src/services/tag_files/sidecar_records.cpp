/*
 * Supplies the texts, ranks and counters of tag-file outcomes and turns a finished run into its
 * JSON report. One constant table drives the status functions: the text goes into the report, the
 * rank orders the results and the flags choose the summary counters. A result is built from a
 * planned group, counted once, sorted with the others and finally serialised. Nothing here touches
 * files or databases or keeps state between calls.
 */
#include "services/tag_files/sidecar_records.h"

#include <algorithm>

#include "core/json.h"
#include "services/metadata/text_decode.h"

namespace tessara::services::tag_files {
namespace {

// The flags are independent of each other. An absorbed file counts as found, succeeded and
// removed, while failed_validation counts only as failed and makes no claim that a tag file was
// found.
struct StatusRow {
  std::string_view text;
  int rank;
  // The summary columns the status counts in.
  bool found, succeeded, skipped, failed, written, removed;
};

// One row per status, in declaration order.
constexpr std::array<StatusRow, kSidecarStatusCount> kStatusTable = {{
    {"imported", 2, true, true, false, false, false, false},
    {"absorbed", 2, true, true, false, false, false, true},
    {"exported", 2, false, true, false, false, true, false},
    {"skipped_missing", 1, false, false, true, false, false, false},
    {"skipped_exists", 1, true, false, true, false, false, false},
    {"imported_not_removed", 0, true, false, false, true, false, false},
    {"failed_validation", 0, false, false, false, true, false, false},
    {"failed_read", 0, true, false, false, true, false, false},
    {"failed_database", 0, true, false, false, true, false, false},
    {"failed_write", 0, false, false, false, true, false, false},
    {"conflicting_media_stem", 0, false, false, false, true, false, false},
}};

// The enum value is the index and is not range-checked, so table rows and enumerators must stay in
// step. A status inserted in the enum alone would shift the text, rank and counters of those after
// it.
const StatusRow& row(SidecarStatus status) { return kStatusTable[static_cast<std::size_t>(status)]; }

}  // namespace

std::string_view operation_text(SidecarOperation op) {
  switch (op) {
    case SidecarOperation::Import: return "import";
    case SidecarOperation::Absorb: return "absorb";
    case SidecarOperation::Export: return "export";
  }
  // Reached only for a value outside the enumerators.
  return "import";
}

std::string_view status_text(SidecarStatus status) { return row(status).text; }
int status_rank(SidecarStatus status) { return row(status).rank; }

void count_result(SidecarSummary& s, const SidecarResult& result) {
  const StatusRow& r = row(result.status);
  // Each flag adds 0 or 1, so imported_not_removed raises both found and failed.
  s.sidecars_found += r.found;
  s.sidecars_succeeded += r.succeeded;
  s.sidecars_skipped += r.skipped;
  s.sidecars_failed += r.failed;
  s.sidecars_written += r.written;
  s.sidecars_removed += r.removed;
  // Tag counts are added whatever the status, so a failed result contributes the counts it
  // carries.
  s.tags_parsed += result.tags_parsed;
  s.tags_added += result.tags_added;
}

// Copies what the report needs out of the group, so the result does not depend on the plan's
// lifetime.
SidecarResult make_sidecar_result(const StemGroup& group, SidecarStatus status, std::uint64_t tags_parsed,
                                  std::uint64_t tags_added, std::optional<std::string> error) {
  SidecarResult out;
  // The lossy text is for display and JSON; the group keeps the exact path for file access.
  out.sidecar_path = from_utf8_lossy(group.sidecar_path.native());
  out.targets.reserve(group.targets.size());
  for (const MediaTarget& t : group.targets) {
    out.targets.push_back(ResultTarget{t.library_id, t.directory_id, t.image_id, t.media_path});
  }
  out.status = status;
  out.tags_parsed = tags_parsed;
  out.tags_added = tags_added;
  out.error = std::move(error);
  return out;
}

void sort_sidecar_results(std::vector<SidecarResult>& results) {
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like), a prefix first.
  std::stable_sort(results.begin(), results.end(), [](const SidecarResult& a, const SidecarResult& b) {
    // Rank outweighs path: a failed_read for /b.txt comes before an imported /a.txt. Paths are
    // compared in their lossy form, so two names differing only in invalid bytes can tie, and the
    // stable sort then leaves them in their earlier order.
    const int ra = status_rank(a.status), rb = status_rank(b.status);
    if (ra != rb) return ra < rb;
    return a.sidecar_path < b.sidecar_path;
  });
}

std::string report_json(const SidecarReport& report) {
  const SidecarSummary& s = report.summary;
  core::OrderedJson summary = core::OrderedJson::object();
  // The order of these assignments is the order of the fields in the output, here and in the
  // objects below.
  summary["directories"] = s.directories;
  summary["media_candidates"] = s.media_candidates;
  summary["sidecars_found"] = s.sidecars_found;
  summary["sidecars_succeeded"] = s.sidecars_succeeded;
  summary["sidecars_skipped"] = s.sidecars_skipped;
  summary["sidecars_failed"] = s.sidecars_failed;
  summary["tags_parsed"] = s.tags_parsed;
  summary["tags_added"] = s.tags_added;
  summary["sidecars_written"] = s.sidecars_written;
  summary["sidecars_removed"] = s.sidecars_removed;
  core::OrderedJson results = core::OrderedJson::array();
  for (const SidecarResult& r : report.results) {
    core::OrderedJson targets = core::OrderedJson::array();
    for (const ResultTarget& t : r.targets) {
      core::OrderedJson target = core::OrderedJson::object();
      target["library_id"] = t.library_id;
      target["directory_id"] = t.directory_id;
      target["image_id"] = t.image_id;
      target["media_path"] = t.media_path;
      targets.push_back(std::move(target));
    }
    core::OrderedJson item = core::OrderedJson::object();
    item["sidecar_path"] = r.sidecar_path;
    item["targets"] = std::move(targets);
    item["status"] = std::string(status_text(r.status));
    item["tags_parsed"] = r.tags_parsed;
    item["tags_added"] = r.tags_added;
    // A result without an error gets an explicit null, so readers can rely on the field.
    item["error"] = r.error ? core::OrderedJson(*r.error) : core::OrderedJson(nullptr);
    results.push_back(std::move(item));
  }
  core::OrderedJson out = core::OrderedJson::object();
  out["operation"] = std::string(operation_text(report.operation));
  out["summary"] = std::move(summary);
  out["results"] = std::move(results);
  return core::dump_compact(out);
}

}  // namespace tessara::services::tag_files
