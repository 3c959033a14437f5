#pragma once
// The list query of one watched directory's own database: the filter as SQL conditions, the count,
// one page of rows, and the page's files and tags loaded with one statement per table. Tag names
// and the watch history come from the library's library.db.
//
// The merge over many directories uses the same conditions in two steps: light rows carrying only
// their sort keys, then, once they are merged and ordered, the full rows of the leading part of
// the order (the rows before the page only to learn whether they read), and items for the page.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "db/pool.h"
#include "services/image_list/list_filter.h"
#include "services/image_list/list_item.h"
#include "services/image_list/ordering.h"

namespace tessara::services::image_list {

struct ListPage {
  std::vector<core::Json> items;
  std::int64_t total = 0;
};

// One page of a directory's items with the number of matches. Throws AppError: "Connection pool
// error: ..." for a check-out, "Database error: ..." for a failed statement.
ListPage list_directory_db_images(const db::DbPool& directory_pool, const db::DbPool& library_pool,
                                  std::int64_t directory_id, const std::optional<std::string>& directory_name,
                                  const ImageListFilter& filter, const std::optional<std::string>& library_id,
                                  core::SystemTime now = core::now_utc());

// The same on connections already held.
ListPage query_directory_page(db::Connection& dir, db::Connection& lib, std::int64_t directory_id,
                              const std::optional<std::string>& directory_name, const ImageListFilter& filter,
                              const std::optional<std::string>& library_id, core::SystemTime now);

// The WHERE clause of a directory query, or `nothing` when the filter cannot match in it (no media
// kind, a required tag unknown, no watched item), which answers no items and a total of 0.
struct DirectoryWhere {
  bool nothing = false;
  std::string where;
  std::vector<db::SqlValue> params;
};
DirectoryWhere directory_where(db::Connection& lib, std::int64_t directory_id, const ImageListFilter& filter,
                               const std::optional<std::string>& library_id, core::SystemTime now);

// The ids of the filter's tag names in a library's tags table (names are matched exactly).
struct KnownTags {
  std::unordered_map<std::string, std::int64_t> required;
  std::unordered_map<std::string, std::int64_t> excluded;
};
KnownTags lookup_known_tags(db::Connection& lib, const ImageListFilter& filter);
// The same clause with the tags already looked up once for the library; `lib` is read only for
// the watch history (it may be null when the filter has no watched_status).
DirectoryWhere directory_where(db::Connection* lib, std::int64_t directory_id, const ImageListFilter& filter,
                               const std::optional<std::string>& library_id, core::SystemTime now,
                               const KnownTags& tags);

std::int64_t count_directory_matches(db::Connection& dir, const DirectoryWhere& where);

// Up to `limit` rows from the start of the directory's order as sort keys only (not yet checked
// for readability), added to `list`; for Random a uniform sample of that many. Returns the number
// of matching rows when reading them showed it (every match was read), else nothing.
std::optional<std::int64_t> directory_light_rows(db::Connection& dir, const DirectoryWhere& where, SortOrder order,
                                                 std::int64_t limit, KeyedList& list);

// The WHERE clause for statements that walk a directory's rows in an order: the available-file
// condition as a correlated EXISTS, so only the rows walked are probed instead of every file row
// being gathered first. It admits the same rows.
std::string walking_where(const DirectoryWhere& where);

// Orders that an index lets a statement walk without sorting (dates and file names): a merged page
// then reads only each directory's leading rows.
bool walkable_order(SortOrder order);

// The number of matches, and whether the database order of the matches is the merge order (it is
// not when text keys hold non-ASCII letters, which only the merge folds, or when both a missing and
// an empty key occur, which the database tells apart and the merge does not).
struct MergeCount {
  std::int64_t total = 0;
  bool order_agrees = true;
};
MergeCount count_for_merge(db::Connection& dir, const DirectoryWhere& where, SortOrder order);

// Up to `limit` rows from the start of a directory's order (not Random), one at a time: their sort
// fields and whether the row reads. The statement stays open on `dir` until the walk is dropped.
class DirectoryWalk {
 public:
  DirectoryWalk(db::Connection& dir, const DirectoryWhere& where, SortOrder order, std::int64_t limit);
  // Steps to the next row; false at the end. A failed step ends the walk: the rows read so far stand.
  bool next();
  // The current row's fields; their texts are valid until the next step.
  const SortFields& fields() const { return fields_; }
  bool readable() const { return readable_; }

 private:
  db::Statement st_;
  SortOrder order_;
  SortFields fields_;
  bool readable_ = false;
  bool done_ = false;
};

// The rows of these image ids, read with one statement: for ids in `full` the row itself when it
// reads, for the others only whether it reads. An id whose row is gone does not read.
struct FetchedRows {
  std::unordered_set<std::int64_t> readable;
  std::unordered_map<std::int64_t, DirectoryImageRow> rows;
};
FetchedRows fetch_directory_rows(db::Connection& dir, const std::vector<std::int64_t>& ids,
                                 const std::unordered_set<std::int64_t>& full);

// The items of these rows, in their order, with their files and tags.
std::vector<core::Json> directory_items(db::Connection& dir, db::Connection& lib,
                                        const std::vector<DirectoryImageRow>& rows, std::int64_t directory_id,
                                        const std::optional<std::string>& library_id,
                                        const std::optional<std::string>& directory_name);

}  // namespace tessara::services::image_list
