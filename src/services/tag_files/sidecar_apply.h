#pragma once
// Writing a parsed tag file to the catalogue for one media item: the tags in library.db, the
// item's manual links in its directory database, then the recount of those tags and of the
// directory's tagged images while every database of the library is write-locked. Blocking.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/app_error.h"
#include "db/library.h"
#include "services/tag_files/tag_text.h"

namespace tessara::services::tag_files {

// Recount queries one run may make: one per directory database per media item.
inline constexpr std::uint64_t kWd14QueryBudget = 50000000;

// A directory database held inside an open immediate transaction.
struct LockedDirectory {
  std::int64_t directory_id = 0;
  db::PooledConnection conn;
};
using LockSet = std::vector<LockedDirectory>;

// Commits each entry in order and releases them. On the first failure every entry is rolled back
// (an entry already committed ignores that) and "Database error: {}" is thrown.
void commit_locked_directories(LockSet& set);
// Rolls every entry back, ignoring failures, and releases them.
void rollback_locked_directories(LockSet& set) noexcept;

struct ApplyOutcome {
  // Links the call created and committed (also when it failed afterwards).
  std::uint64_t tags_added = 0;
  std::optional<core::AppError> error;
};

struct ApplyOptions {
  // How long the recount waits for each write lock.
  std::chrono::milliseconds busy_timeout{60000};
};

// Holds tag_persistence_lock, then tag_count_refresh_lock, for the whole call. `query_budget`
// loses the library's directory-database count whether or not the call succeeds.
ApplyOutcome apply_sidecar_tags(const db::LibraryContext& library, std::int64_t directory_id, std::int64_t image_id,
                                const TagSet& tags, std::uint64_t& query_budget, const ApplyOptions& options = {});

}  // namespace tessara::services::tag_files
