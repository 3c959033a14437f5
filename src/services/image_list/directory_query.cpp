/*
 * Turns a list filter into a WHERE clause for one directory database and reads that directory's
 * matches in several ways: counted, as a page of finished items, as bare sort keys, or as a
 * stepwise walk. The clause comes from directory_where, and a caller has to test its `nothing`
 * flag before running a statement with it. The single-directory road then counts, reads full rows
 * and builds items in one go; the merge road counts or samples, orders light rows elsewhere, and
 * comes back with ids for fetch_directory_rows and rows for directory_items. Counts and random id
 * lists are remembered on the connection under keys made from the clause and its values, so the
 * same question on an unchanged database is answered without reading again.
 */
#include "services/image_list/directory_query.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "services/image_list/list_item.h"
#include "services/image_list/list_sql.h"

namespace tessara::services::image_list {

namespace {

// Writes ids straight into the SQL text, so {3, 17} becomes "3,17" and no placeholders are used
// up. Only integers come through here, so nothing needs quoting. Callers deal with an empty list
// themselves, before building the IN condition.
std::string decimal_list(const std::vector<std::int64_t>& ids) {
  std::string out;
  for (auto id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

// The key under which a connection remembers what a read under `where` gave: the kind of read,
// the clause and its values (each with its type and, for texts, its length, so no two differ only
// in where one value ends).
std::string memo_key(std::string_view kind, const DirectoryWhere& where) {
  std::string key(kind);
  key += '\n';
  key += where.where;
  for (const auto& v : where.params) {
    key += '\n';
    // The index of the held alternative as one digit keeps the integer 1 and the text "1" apart.
    // An alternative without a branch below is represented by this digit alone.
    key += static_cast<char>('0' + v.index());
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
      key += std::to_string(*i);
    } else if (const auto* d = std::get_if<double>(&v)) {
      key += fmt::format("{}", *d);  // the shortest text that reads back as the same double
    } else if (const auto* t = std::get_if<std::string>(&v)) {
      // The text "ab" is written as "2:ab". A text may itself contain the newline used as
      // separator, so the separator alone would not show where it ends.
      key += std::to_string(t->size());
      key += ':';
      key += *t;
    } else if (const auto* b = std::get_if<db::Blob>(&v)) {
      key += std::to_string(b->size());
      key += ':';
      key.append(b->begin(), b->end());
    }
  }
  return key;
}

// Image ids of the directory's watch history in the given state.
std::vector<std::int64_t> watched_ids(db::Connection& lib, std::int64_t directory_id,
                                      const std::optional<std::string>& library_id, std::string_view status) {
  auto st = lib.prepare(fmt::format(
      "SELECT image_id FROM watch_history WHERE directory_id = ?1 AND library_id = ?2 AND {}",
      watch_state_condition(status)));
  st.bind(1, directory_id);
  st.bind(2, library_id);
  std::vector<std::int64_t> ids;
  // A failed step throws here instead of ending the loop quietly. A shortened list would be wrong
  // in both uses: it would let watched images into "unwatched" and drop matches from the other
  // states.
  while (st.step())
    if (st.column_type(0) == db::ColumnType::Integer) ids.push_back(st.get<std::int64_t>(0));
  return ids;
}

// The page's files and tags are read one image at a time through statements kept prepared: a
// page spreads over many directories with a few images each, where a statement over an IN list
// would build and drop a temporary b-tree per directory. The rows come in the order of the same
// indexes the IN lists use (files by image_id, then rowid; tags by image_id, then tag_id).
FilesByImage load_files(db::Connection& dir, const std::vector<std::int64_t>& ids) {
  FilesByImage files;
  // Gives at most one file per image: the first row whose three columns have the expected types.
  // Rows of other types are passed over, and an image without a usable row has no entry in the
  // map.
  auto st = dir.prepare_cached("SELECT image_id, original_path, file_status FROM image_files WHERE image_id = ?1");
  for (auto id : ids) {
    // The loop below leaves the statement in the middle of its rows after a hit, and SQLite
    // refuses new bindings on a statement that has been stepped but not reset.
    st.reset();
    st.bind(1, id);
    while (step_quietly(st)) {
      if (st.column_type(0) != db::ColumnType::Integer || st.column_type(1) != db::ColumnType::Text ||
          st.column_type(2) != db::ColumnType::Text)
        continue;
      files.try_emplace(st.get<std::int64_t>(0), FileEntry{st.get<std::string>(1), st.get<std::string>(2), std::nullopt});
      break;
    }
  }
  return files;
}

// Joins across two databases in memory: the links between images and tags are in the directory
// database, the tags' names and categories in library.db. The links are gathered first, then each
// distinct tag id is looked up once. With links (5, 9) and (6, 9), tag 9 is read for image 5 and
// reused for image 6.
TagsByImage load_tags(db::Connection& dir, db::Connection& lib, const std::vector<std::int64_t>& ids) {
  TagsByImage tags;
  std::vector<std::pair<std::int64_t, std::int64_t>> links;
  {
    auto st = dir.prepare_cached("SELECT image_id, tag_id FROM image_tags WHERE image_id = ?1");
    for (auto id : ids) {
      st.reset();
      st.bind(1, id);
      while (step_quietly(st)) {
        if (st.column_type(0) != db::ColumnType::Integer || st.column_type(1) != db::ColumnType::Integer) continue;
        links.emplace_back(st.get<std::int64_t>(0), st.get<std::int64_t>(1));
      }
    }
  }
  if (links.empty()) return tags;
  std::unordered_map<std::int64_t, std::optional<core::Json>> by_id;
  auto st = lib.prepare_cached("SELECT id, name, category FROM tags WHERE id = ?1");
  for (const auto& [image_id, tag_id] : links) {
    // The entry is made before the lookup and stays empty when the tag is missing or does not
    // read, so a bad id is not queried again for later links.
    auto [it, added] = by_id.try_emplace(tag_id);
    if (added) {
      st.reset();
      st.bind(1, tag_id);
      if (step_quietly(st) && st.column_type(0) == db::ColumnType::Integer &&
          st.column_type(1) == db::ColumnType::Text && st.column_type(2) == db::ColumnType::Text)
        it->second = core::Json{{"category", st.get<std::string>(2)}, {"name", st.get<std::string>(1)}};
    }
    // Links to a tag that gave no value are dropped. The value is copied because other images of
    // the page may carry the same tag.
    if (it->second) tags[image_id].push_back(*it->second);
  }
  return tags;
}

// Shared last step of both roads. An empty page returns before any statement is prepared;
// otherwise the files and tags are loaded for exactly the ids of `rows`.
std::vector<core::Json> build_items(db::Connection& dir, db::Connection& lib, const std::vector<DirectoryImageRow>& rows,
                                    std::int64_t directory_id, const std::optional<std::string>& library_id,
                                    const std::optional<std::string>& directory_name) {
  if (rows.empty()) return {};
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.id);
  FilesByImage files = load_files(dir, ids);
  TagsByImage tags = load_tags(dir, lib, ids);
  return build_directory_image_items(rows, files, tags, directory_id, library_id, directory_name);
}

// The key columns of an order, with a leading comma so that they can follow "i.id" directly. Their
// number and sequence must agree with sort_fields_at, which reads them by position, and with
// key_column_count, which finds the column after them. Changing one of the three means changing
// the others.
std::string_view light_key_columns(SortOrder order) {
  switch (order) {
    case SortOrder::Newest:
    case SortOrder::Oldest: return ", COALESCE(i.file_modified_at, i.created_at)";
    case SortOrder::FilenameAsc:
    case SortOrder::FilenameDesc: return ", i.original_filename";
    case SortOrder::FolderAsc:
    case SortOrder::FolderDesc: return ", i.import_source";
    case SortOrder::FilesizeSmallest:
    case SortOrder::FilesizeLargest: return ", i.file_size";
    case SortOrder::ResolutionLow:
    case SortOrder::ResolutionHigh: return ", i.width, i.height";
    case SortOrder::DurationShortest:
    case SortOrder::DurationLongest: return ", i.duration";
    case SortOrder::Random: break;
  }
  return "";
}

// Built on the first call and kept for the life of the process, since the column list is constant.
const std::string& directory_select_list() {
  static const std::string sql = select_list(kDirectoryRowColumns);
  return sql;
}

// The view points into the statement's current row, so it must be used or copied before the next
// step. Anything but a text, null included, counts as missing.
std::optional<std::string_view> text_at(const db::Statement& st, int col) {
  if (st.column_type(col) != db::ColumnType::Text) return std::nullopt;
  return st.text_view(col);
}

// Null and other non-integer values become 0, so an unknown file size or width orders together
// with a real 0.
std::int64_t int_at(const db::Statement& st, int col) {
  return st.column_type(col) == db::ColumnType::Integer ? st.get<std::int64_t>(col) : 0;
}

// The sort fields of the current row of a statement selecting "i.id" and light_key_columns(order).
SortFields sort_fields_at(const db::Statement& st, SortOrder order) {
  // Only the fields the order needs are filled; the rest keep their defaults. For the date orders
  // created_at receives the modification date when there is one, because the selected column is
  // the COALESCE of both.
  SortFields f;
  f.id = st.get<std::int64_t>(0);
  switch (order) {
    case SortOrder::Newest:
    case SortOrder::Oldest: f.created_at = text_at(st, 1); break;
    case SortOrder::FilenameAsc:
    case SortOrder::FilenameDesc: f.original_filename = text_at(st, 1); break;
    case SortOrder::FolderAsc:
    case SortOrder::FolderDesc: f.import_source = text_at(st, 1); break;
    case SortOrder::FilesizeSmallest:
    case SortOrder::FilesizeLargest: f.file_size = int_at(st, 1); break;
    case SortOrder::ResolutionLow:
    case SortOrder::ResolutionHigh:
      f.width = int_at(st, 1);
      f.height = int_at(st, 2);
      break;
    case SortOrder::DurationShortest:
    case SortOrder::DurationLongest:
      // The item writes a non-finite duration as null, which orders as a missing one.
      if (st.column_type(1) != db::ColumnType::Null) {
        double d = st.get<double>(1);
        if (std::isfinite(d)) f.duration = d;
      }
      break;
    case SortOrder::Random: break;
  }
  return f;
}

// Used by DirectoryWalk::next to find the readability flag, which is selected right behind the
// keys.
int key_column_count(SortOrder order) {
  switch (order) {
    case SortOrder::ResolutionLow:
    case SortOrder::ResolutionHigh: return 2;
    case SortOrder::Random: return 0;
    default: return 1;
  }
}

// A row with a null file_status does not count as available: comparing null with != gives null,
// which the condition does not accept.
constexpr std::string_view kAvailableFileExists =
    "EXISTS (SELECT 1 FROM image_files f WHERE f.image_id = i.id AND f.file_status != 'missing' AND "
    "f.curation_discarded_at IS NULL)";

// A uniform sample of `limit` of the ids (all when fewer), in a uniform order, added to `list`.
void draw_sample(std::vector<std::int64_t> ids, std::int64_t limit, SortOrder order, KeyedList& list) {
  // A Fisher-Yates shuffle stopped after `keep` places. With four ids and a limit of 2, place 0 is
  // drawn from places 0 to 3 and place 1 from places 1 to 3, so no id comes twice. With no ids the
  // loop does not run, which also keeps ids.size() - 1 from wrapping around.
  const auto keep = static_cast<std::size_t>(std::min<std::int64_t>(limit, static_cast<std::int64_t>(ids.size())));
  auto& gen = random_generator();
  for (std::size_t i = 0; i < keep; ++i) {
    std::uniform_int_distribution<std::size_t> pick(i, ids.size() - 1);
    std::swap(ids[i], ids[pick(gen)]);
    SortFields f;
    f.id = ids[i];
    list.add(order, f);
  }
}

const std::string& directory_readable_sql() {
  static const std::string sql = readable_sql(kDirectoryRowColumns);
  return sql;
}

}  // namespace

// Swaps the leading condition and leaves the rest of the clause as it is. Neither form of the
// condition binds a value, so the placeholder numbers in the rest still fit where.params. A clause
// that starts differently is returned unchanged.
std::string walking_where(const DirectoryWhere& where) {
  // Every clause starts with the available-file condition (directory_where puts it first).
  const std::string prefix = "WHERE " + std::string(kAvailableFileCondition);
  if (where.where.rfind(prefix, 0) != 0) return where.where;
  // Appended piece by piece: GCC 12 misreads `"..." + std::string(...)` here (-Warray-bounds).
  std::string out = "WHERE ";
  out += kAvailableFileExists;
  out.append(where.where, prefix.size());
  return out;
}

// An order added here also needs its own check in count_for_merge_uncached, which tests names and
// dates separately and otherwise leaves order_agrees true.
bool walkable_order(SortOrder order) {
  switch (order) {
    case SortOrder::Newest:
    case SortOrder::Oldest:
    case SortOrder::FilenameAsc:
    case SortOrder::FilenameDesc: return true;
    default: return false;
  }
}

namespace {

MergeCount count_for_merge_uncached(db::Connection& dir, const DirectoryWhere& where, SortOrder order) {
  MergeCount c;
  const bool by_name = order == SortOrder::FilenameAsc || order == SortOrder::FilenameDesc;
  // The second column is 1 when the matches include both a null and an empty name. The third
  // compares the length in characters with the length in bytes: in UTF-8 "é.jpg" has 5 characters
  // but 6 bytes, so it is 1 as soon as one name is not plain ASCII.
  if (by_name) {
    // Non-ASCII letters can fold to anything, so every matching name is looked at.
    auto st = dir.prepare_cached(
        "SELECT COUNT(*), MAX(i.original_filename IS NULL) AND MAX(i.original_filename = ''), "
        "MAX(length(i.original_filename) != length(CAST(i.original_filename AS BLOB))) FROM images i " +
        where.where);
    st.bind_values(where.params);
    if (!st.step()) throw db::Connection::no_rows_error();
    c.total = st.get<std::int64_t>(0);
    // With no matches MAX gives null rather than 0, hence the type check; order_agrees then stays
    // true.
    for (int col : {1, 2})
      if (st.column_type(col) == db::ColumnType::Integer && st.get<std::int64_t>(col) != 0) c.order_agrees = false;
    return c;
  }
  c.total = count_directory_matches(dir, where);
  // Rows outside the filter can turn the answer to false although the matches alone hold only one
  // of the two kinds. The opposite cannot happen, because a mix among the matches is also a mix in
  // the whole table.
  if (c.total > 0 && (order == SortOrder::Newest || order == SortOrder::Oldest)) {
    // Over every row, matching or not: two index probes instead of a look at each match.
    c.order_agrees = dir.query_one<std::int64_t>(
                         "SELECT NOT (EXISTS (SELECT 1 FROM images WHERE COALESCE(file_modified_at, created_at) IS NULL) "
                         "AND EXISTS (SELECT 1 FROM images WHERE COALESCE(file_modified_at, created_at) = ''))") != 0;
  }
  return c;
}

}  // namespace

MergeCount count_for_merge(db::Connection& dir, const DirectoryWhere& where, SortOrder order) {
  // Counting reads every match (and for names looks at each): remembered on the connection until
  // the database changes, so browsing page after page of an unchanged library pays it once.
  const bool by_name = order == SortOrder::FilenameAsc || order == SortOrder::FilenameDesc;
  const bool by_date = order == SortOrder::Newest || order == SortOrder::Oldest;
  // The kind of check is part of the key because the same clause can agree for dates and not for
  // names. Ascending and descending share an entry, as the check does not depend on direction.
  std::string key = memo_key(by_name ? "merge count: name" : by_date ? "merge count: date" : "merge count", where);
  if (const auto* known = dir.recall(key); known && known->size() == 2) return {(*known)[0], (*known)[1] != 0};
  MergeCount c = count_for_merge_uncached(dir, where, order);
  // Stored as two integers, for example {120, 1} for 120 matches in agreeing order. If counting
  // throws, this line is not reached and nothing is remembered.
  dir.remember(std::move(key), {c.total, c.order_agrees ? 1 : 0});
  return c;
}

// Selects the id, the keys, then the readability flag. The limit takes the number after the
// clause's own values: with two params it is ?3. `where` must not be a `nothing` clause, whose
// text is empty and would let the walk run over the whole table.
DirectoryWalk::DirectoryWalk(db::Connection& dir, const DirectoryWhere& where, SortOrder order, std::int64_t limit)
    : st_(dir.prepare_cached(fmt::format("SELECT i.id{}, {} FROM images i {} {} LIMIT ?{}", light_key_columns(order),
                                         directory_readable_sql(), walking_where(where), order_by_clause(order),
                                         where.params.size() + 1))),
      order_(order) {
  st_.bind_values(where.params);
  st_.bind(static_cast<int>(where.params.size() + 1), limit);
}

// A row that does not read is still returned, with readable() false, so that the caller decides
// what it means for the order. Rows without an integer id are skipped, though they have already
// used up part of the limit.
bool DirectoryWalk::next() {
  for (;;) {
    if (done_) return false;
    // Stepping a finished statement would run it again from the start.
    if (!step_quietly(st_)) {
      done_ = true;
      return false;
    }
    if (st_.column_type(0) != db::ColumnType::Integer) continue;  // cannot read as a row either
    fields_ = sort_fields_at(st_, order_);
    // Column 0 is the id and the keys follow: for a resolution order width and height are columns
    // 1 and 2 and the flag is column 3; for a date order the flag is column 2.
    const int flag = 1 + key_column_count(order_);
    readable_ = st_.column_type(flag) == db::ColumnType::Integer && st_.get<std::int64_t>(flag) != 0;
    return true;
  }
}

// Depends on the library and not on a directory, so one result can serve each directory of that
// library. A name without a tag is simply absent from the map, which directory_where reads
// differently for required and excluded tags.
KnownTags lookup_known_tags(db::Connection& lib, const ImageListFilter& f) {
  KnownTags t;
  if (!f.tags.empty()) t.required = lookup_tag_ids(lib, f.tags);
  if (!f.exclude_tags.empty()) t.excluded = lookup_tag_ids(lib, f.exclude_tags);
  return t;
}

DirectoryWhere directory_where(db::Connection& lib, std::int64_t directory_id, const ImageListFilter& f,
                               const std::optional<std::string>& library_id, core::SystemTime now) {
  return directory_where(&lib, directory_id, f, library_id, now, lookup_known_tags(lib, f));
}

// Adds conditions from the filter one after another and stops with `nothing` as soon as one of
// them cannot be met. On those early returns `where` is still empty, so running it would match
// every row instead of none; the flag has to be tested first.
DirectoryWhere directory_where(db::Connection* lib, std::int64_t directory_id, const ImageListFilter& f,
                               const std::optional<std::string>& library_id, core::SystemTime now,
                               const KnownTags& tags) {
  DirectoryWhere out;
  WhereBuilder w;
  // Must stay the first condition: walking_where recognises it as the start of the clause in order
  // to replace it.
  w.add(std::string(kAvailableFileCondition));
  if (!f.show_images && !f.show_videos) {
    out.nothing = true;
    return out;
  }
  if (f.show_images && !f.show_videos) w.add(image_extension_condition());
  if (!f.show_images && f.show_videos) w.add(video_extension_condition());

  if (f.watched_status) {
    // `lib` is dereferenced without a check, so a filter with watched_status needs a real
    // connection.
    auto ids = watched_ids(*lib, directory_id, library_id, *f.watched_status);
    // Unwatched is expressed by exclusion, so an image without any history row is included. An
    // empty list excludes nothing and needs no condition, while for the other states an empty list
    // means no match.
    if (*f.watched_status == "unwatched") {
      if (!ids.empty()) w.add("i.id NOT IN (" + decimal_list(ids) + ")");
    } else {
      if (ids.empty()) {
        out.nothing = true;
        return out;
      }
      w.add("i.id IN (" + decimal_list(ids) + ")");
    }
  }
  add_mark_conditions(f, w, now);
  if (!f.tags.empty()) {
    const auto& known = tags.required;
    if (known.empty()) {
      out.nothing = true;
      return out;
    }
    // Each required tag gets a condition of its own, so an image must carry all of them. One
    // unknown name is enough to rule out every image.
    for (const auto& name : f.tags) {
      auto it = known.find(name);
      if (it == known.end()) {
        out.nothing = true;
        return out;
      }
      w.add(fmt::format("i.id IN (SELECT image_id FROM image_tags WHERE tag_id = ?{})", w.bind(it->second)));
    }
  }
  if (!f.exclude_tags.empty()) {
    const auto& known = tags.excluded;
    for (const auto& name : f.exclude_tags) {
      auto it = known.find(name);
      // No image can be linked to a tag the library does not have, so an unknown excluded name has
      // no effect.
      if (it == known.end()) continue;
      w.add(fmt::format("i.id NOT IN (SELECT image_id FROM image_tags WHERE tag_id = ?{})", w.bind(it->second)));
    }
  }
  add_shape_conditions(f, w);
  out.where = w.where();
  out.params = std::move(w.params());
  return out;
}

// The count covers every row the clause admits, including rows that later turn out not to read as
// an item.
std::int64_t count_directory_matches(db::Connection& dir, const DirectoryWhere& where) {
  std::string key = memo_key("count", where);
  if (const auto* known = dir.recall(key); known && known->size() == 1) return known->front();
  auto st = dir.prepare_cached("SELECT COUNT(*) FROM images i " + where.where);
  st.bind_values(where.params);
  if (!st.step()) throw db::Connection::no_rows_error();
  const auto total = st.get<std::int64_t>(0);
  dir.remember(std::move(key), {total});
  return total;
}

// Returns a total only when the statement ran to its end and so saw every match; otherwise the
// caller has to count separately.
std::optional<std::int64_t> directory_light_rows(db::Connection& dir, const DirectoryWhere& where, SortOrder order,
                                                 std::int64_t limit, KeyedList& list) {
  const std::size_t n = where.params.size();
  if (order == SortOrder::Random) {
    // Every match, then a uniform sample of `limit` of them drawn here: the same as SQLite's
    // ORDER BY RANDOM() LIMIT, without its process-wide generator lock on every row.
    // The matching ids are remembered on the connection until the database changes (up to a
    // size), so a further random page of an unchanged library draws without reading them again.
    constexpr std::size_t kMaxRememberedIds = 1 << 16;
    std::string key = memo_key("random ids", where);
    if (const auto* known = dir.recall(key); known && !known->empty()) {
      const std::int64_t total = known->front();
      // A copy without the leading total. draw_sample reorders what it is given, and the
      // remembered list should stay as it was.
      std::vector<std::int64_t> ids(known->begin() + 1, known->end());
      draw_sample(std::move(ids), limit, order, list);
      return total;
    }
    std::vector<std::int64_t> ids;
    std::int64_t total = 0;
    bool complete = false;
    {
      auto st = dir.prepare_cached("SELECT i.id FROM images i " + where.where);
      st.bind_values(where.params);
      while (true) {
        try {
          if (!st.step()) {
            complete = true;
            break;
          }
        } catch (const db::DbError&) {
          // The ids read so far are still sampled below, but they are not remembered and no total
          // is returned, since the number of matches is unknown.
          break;
        }
        // Counted before the type check, so the total equals COUNT(*) even when a row has no
        // integer id.
        ++total;
        if (st.column_type(0) == db::ColumnType::Integer) ids.push_back(st.get<std::int64_t>(0));
      }
    }
    // Lists above 65536 ids are read again on each request instead of being held in memory by the
    // connection.
    if (complete && ids.size() <= kMaxRememberedIds) {
      std::vector<std::int64_t> values;
      values.reserve(ids.size() + 1);
      // The total goes first because it can exceed the number of ids: three matches, one without
      // an integer id, are kept as {3, 11, 12}.
      values.push_back(total);
      values.insert(values.end(), ids.begin(), ids.end());
      dir.remember(std::move(key), std::move(values));
    }
    draw_sample(std::move(ids), limit, order, list);
    if (complete) return total;
    return std::nullopt;
  }

  auto st = dir.prepare_cached(fmt::format("SELECT i.id{} FROM images i {} {} LIMIT ?{} OFFSET ?{}",
                                           light_key_columns(order), walking_where(where), order_by_clause(order),
                                           n + 1, n + 2));
  st.bind_values(where.params);
  st.bind(static_cast<int>(n + 1), limit);
  st.bind(static_cast<int>(n + 2), std::int64_t{0});
  std::int64_t stepped = 0;
  bool complete = false;
  while (true) {
    try {
      if (!st.step()) {
        complete = true;
        break;
      }
    } catch (const db::DbError&) {
      break;  // the rows read so far stand
    }
    ++stepped;
    if (st.column_type(0) != db::ColumnType::Integer) continue;  // cannot read as a row either
    list.add(order, sort_fields_at(st, order));
  }
  // Fewer rows than asked for means there are no more: with a limit of 50, 12 rows give a total of
  // 12. Exactly 50 rows may be a cut, so nothing is returned, even if there happen to be just 50
  // matches.
  if (complete && stepped < limit) return stepped;
  return std::nullopt;
}

// The caller should look ids up in the result rather than rely on positions: an id that is gone or
// does not read is in neither container.
FetchedRows fetch_directory_rows(db::Connection& dir, const std::vector<std::int64_t>& ids,
                                 const std::unordered_set<std::int64_t>& full) {
  FetchedRows out;
  if (ids.empty()) return out;
  // One prepared lookup per id: the ids of a batch are few per directory.
  auto st = dir.prepare_cached("SELECT " + directory_select_list() + " FROM images i WHERE i.id = ?1");
  for (auto id : ids) {
    st.reset();
    st.bind(1, id);
    if (!step_quietly(st) || st.column_type(0) != db::ColumnType::Integer) continue;
    // Only ids in `full` pay for building a row. For the others the row is merely tested, which is
    // enough to know whether it takes a place in the order.
    if (full.contains(id)) {
      if (auto row = read_directory_row(st)) {
        out.readable.insert(id);
        out.rows.emplace(id, std::move(*row));
      }
    } else if (directory_row_readable(st)) {
      out.readable.insert(id);
    }
  }
  return out;
}

std::vector<core::Json> directory_items(db::Connection& dir, db::Connection& lib,
                                        const std::vector<DirectoryImageRow>& rows, std::int64_t directory_id,
                                        const std::optional<std::string>& library_id,
                                        const std::optional<std::string>& directory_name) {
  return build_items(dir, lib, rows, directory_id, library_id, directory_name);
}

// Total and rows come from the same clause, but rows that do not read are dropped after the LIMIT.
// A page with per_page 20 can therefore hold 19 items while the total still counts the twentieth.
ListPage query_directory_page(db::Connection& dir, db::Connection& lib, std::int64_t directory_id,
                              const std::optional<std::string>& directory_name, const ImageListFilter& filter,
                              const std::optional<std::string>& library_id, core::SystemTime now) {
  ListPage page;
  DirectoryWhere where = directory_where(lib, directory_id, filter, library_id, now);
  if (where.nothing) return page;
  page.total = count_directory_matches(dir, where);

  std::vector<DirectoryImageRow> rows;
  {
    const std::size_t n = where.params.size();
    auto st = dir.prepare_cached(fmt::format("SELECT {} FROM images i {} {} LIMIT ?{} OFFSET ?{}",
                                             directory_select_list(), where.where,
                                             order_by_clause(parse_sort_order(filter.sort)), n + 1, n + 2));
    st.bind_values(where.params);
    // With per_page 20 and offset 40 the statement gives the 41st to the 60th match.
    st.bind(static_cast<int>(n + 1), filter.per_page);
    st.bind(static_cast<int>(n + 2), filter.offset);
    while (step_quietly(st))
      if (auto row = read_directory_row(st)) rows.push_back(std::move(*row));
  }
  page.items = build_items(dir, lib, rows, directory_id, library_id, directory_name);
  return page;
}

// Both connections stay checked out until the page is built, because the items need the
// directory's links and the library's tag names together.
ListPage list_directory_db_images(const db::DbPool& directory_pool, const db::DbPool& library_pool,
                                  std::int64_t directory_id, const std::optional<std::string>& directory_name,
                                  const ImageListFilter& filter, const std::optional<std::string>& library_id,
                                  core::SystemTime now) {
  auto dir = directory_pool.get();
  auto lib = library_pool.get();
  return query_directory_page(*dir, *lib, directory_id, directory_name, filter, library_id, now);
}

}  // namespace tessara::services::image_list
