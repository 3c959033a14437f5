#pragma once
// The records of one tag-file run: the request, the outcome of each tag file, the counters and
// the report every run answers with.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record_schema.h"
#include "services/tag_files/sidecar_plan.h"

namespace tessara::services::tag_files {

struct DirectorySelection {
  std::string library_id;
  std::int64_t directory_id = 0;
  static constexpr auto schema() {
    return core::record("DirectorySelection", core::field("library_id", &DirectorySelection::library_id),
                        core::field("directory_id", &DirectorySelection::directory_id));
  }
};

// The body of the import, absorb and export routes.
struct Wd14Request {
  std::vector<DirectorySelection> directories;
  bool overwrite = false;
  static constexpr auto schema() {
    return core::record("Wd14Request", core::field("directories", &Wd14Request::directories),
                        core::field_or_default("overwrite", &Wd14Request::overwrite));
  }
};

enum class SidecarOperation { Import, Absorb, Export };
std::string_view operation_text(SidecarOperation op);

// In declaration order.
enum class SidecarStatus {
  Imported,
  Absorbed,
  Exported,
  SkippedMissing,
  SkippedExists,
  ImportedNotRemoved,
  FailedValidation,
  FailedRead,
  FailedDatabase,
  FailedWrite,
  ConflictingMediaStem,
};
inline constexpr std::size_t kSidecarStatusCount = 11;

std::string_view status_text(SidecarStatus status);
// 0: needs attention, 1: skipped, 2: succeeded. Results are listed by rank first.
int status_rank(SidecarStatus status);

struct ResultTarget {
  std::string library_id;
  std::int64_t directory_id = 0;
  std::int64_t image_id = 0;
  std::string media_path;
};

struct SidecarResult {
  std::string sidecar_path;  // invalid UTF-8 as U+FFFD
  std::vector<ResultTarget> targets;
  SidecarStatus status = SidecarStatus::FailedValidation;
  std::uint64_t tags_parsed = 0;
  std::uint64_t tags_added = 0;
  std::optional<std::string> error;
};

struct SidecarSummary {
  std::uint64_t directories = 0;
  std::uint64_t media_candidates = 0;
  std::uint64_t sidecars_found = 0;
  std::uint64_t sidecars_succeeded = 0;
  std::uint64_t sidecars_skipped = 0;
  std::uint64_t sidecars_failed = 0;
  std::uint64_t tags_parsed = 0;
  std::uint64_t tags_added = 0;
  std::uint64_t sidecars_written = 0;
  std::uint64_t sidecars_removed = 0;
};

// Adds one result to the counters: its tag counts, and a one in each column its status counts in.
void count_result(SidecarSummary& summary, const SidecarResult& result);

struct SidecarReport {
  SidecarOperation operation = SidecarOperation::Import;
  SidecarSummary summary;
  std::vector<SidecarResult> results;
};

SidecarResult make_sidecar_result(const StemGroup& group, SidecarStatus status, std::uint64_t tags_parsed,
                                  std::uint64_t tags_added, std::optional<std::string> error);

// Stable: by rank, then by path bytes (a prefix first); ties keep their order.
void sort_sidecar_results(std::vector<SidecarResult>& results);

// Compact JSON, fields in declaration order, `error` always present.
std::string report_json(const SidecarReport& report);

}  // namespace tessara::services::tag_files
