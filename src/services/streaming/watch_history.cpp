/*
 * Resolves an image id and optional locator parts to one library and directory by probing the
 * directory databases, then works on the matching watch_history rows in the primary library. Save,
 * read and delete share a path: find the target, ask which unlocated rows resolve to that same
 * target, and only then take the primary connection for their own statement. Listing, and clearing
 * under a visibility filter, go the other way: they load the stored rows first, release the
 * connection, and work from each row back to a directory, dropping rows that lead to none.
 */
#include "services/streaming/watch_history.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/app_error.h"
#include "db/directory_db.h"
#include "db/library.h"
#include "db/sqlite.h"

namespace tessara::services::streaming {

namespace {

constexpr const char* kLegacyRowsSql = "SELECT directory_id FROM watch_history WHERE library_id IS NULL AND image_id = ?1";

// The located row of the target, and the unlocated rows the flags say belong to it.
constexpr const char* kItemRowsCondition =
    "WHERE image_id = ?3 AND (\n"
    "(library_id = ?1 AND directory_id = ?2)\n"
    "OR (?4 AND library_id IS NULL AND directory_id = ?2)\n"
    "OR (?5 AND library_id IS NULL AND directory_id IS NULL)\n"
    ")";

// The ratio is not clamped: 45 of 60 gives 0.75, and a position past the end gives more than 1. An
// unknown duration gives 0 instead of a division by zero.
double watch_progress(double position, double duration) { return duration > 0 ? position / duration : 0.0; }

// Save, read and listing share this shape. The locator comes from the resolved target, not from
// the stored row, so an entry read from an unlocated row still names its library and directory.
core::Json watch_entry_json(std::int64_t image_id, const WatchLocator& at, double position, double duration, bool completed,
                      const std::optional<std::string>& last_watched) {
  core::Json out = core::Json::object();
  out["completed"] = completed;
  out["directory_id"] = at.directory_id;
  out["duration"] = duration;
  out["image_id"] = image_id;
  out["last_watched"] = last_watched ? core::Json(*last_watched) : core::Json(nullptr);
  out["library_id"] = at.library_id;
  out["playback_position"] = position;
  out["progress"] = watch_progress(position, duration);
  return out;
}

bool watch_directory_holds(const db::LibraryContext& library, std::int64_t directory_id, std::int64_t image_id) {
  try {
    // Probing must never create a database for an id nobody watches.
    if (!db::directory_db_exists(library.directory_dbs.directories(), directory_id)) return false;
    db::DbPool pool = db::directory_db_pool(library.directory_dbs, directory_id);
    auto conn = pool.get();
    return conn->query_optional<std::int64_t>("SELECT 1 FROM images WHERE id = ?1", image_id).has_value();
  } catch (const std::exception&) {
    // A database that cannot be opened or read counts as not holding the image, so one bad
    // directory does not abort a lookup across the others.
    return false;
  }
}

std::optional<WatchLocator> watch_target_of(const db::LibraryRegistry& registry, std::int64_t image_id,
                                            const LocatorRequest& query, const DirectoryVisible& visible) {
  return resolve_image_locator(registry, query.library_id, query.directory_id, image_id, visible);
}

core::AppError watch_image_not_found(std::int64_t image_id) {
  return core::AppError::not_found(fmt::format("Image {} was not found", image_id));
}

}  // namespace

// Visits every candidate instead of stopping at the first hit, because the same image id can exist
// in several directory databases. If directories 2 and 5 both hold image 7, matches ends at 2 and
// nothing is returned; naming directory 5 leaves one candidate and a usable answer.
std::optional<WatchLocator> resolve_image_locator(const db::LibraryRegistry& registry,
                                                  std::optional<std::string_view> library_id,
                                                  std::optional<std::int64_t> directory_id, std::int64_t image_id,
                                                  const DirectoryVisible& visible) {
  std::vector<db::LibraryHandle> libraries;
  if (library_id) {
    auto library = db::library_context(registry, *library_id);
    // An unknown library ends the search; it does not widen to the other libraries.
    if (!library) return std::nullopt;
    libraries.push_back(std::move(*library));
  } else {
    libraries = db::all_libraries(registry);
  }
  std::optional<WatchLocator> found;
  int matches = 0;
  for (const auto& library : libraries) {
    // A named directory id is tried in each candidate library as it stands. Libraries without a
    // database for it are weeded out by the existence check in watch_directory_holds.
    const std::vector<std::int64_t> ids =
        directory_id ? std::vector<std::int64_t>{*directory_id}
                     : db::list_directory_db_ids(library->directory_dbs.directories());
    for (std::int64_t id : ids) {
      // Visibility is tested first, so a refused directory is neither opened nor counted, and a
      // hidden duplicate cannot make a visible item ambiguous.
      if (!admits(visible, *library, id) || !watch_directory_holds(*library, id, image_id)) continue;
      ++matches;
      // The uuid is stored rather than the caller's spelling, so a request for "primary" yields a
      // locator that compares equal to one found by uuid.
      found = WatchLocator{library->uuid, id};
    }
  }
  if (matches != 1) return std::nullopt;
  return found;
}

// Resolves each unlocated row from what it carries and compares the result with `target`. If image
// 7 lies in directories 3 and 4 of one library and the target is 3, a row with directory 3 sets
// with_directory, while a row without a directory finds two holders and leaves without_directory
// false.
LegacyMatch legacy_match_flags(const db::LibraryRegistry& registry, std::int64_t image_id, const WatchLocator& target) {
  std::vector<std::optional<std::int64_t>> rows;
  try {
    auto conn = registry.primary()->pool.get();
    auto st = conn->prepare(kLegacyRowsSql);
    st.bind(1, image_id);
    while (st.step()) {
      try {
        rows.push_back(st.get<std::optional<std::int64_t>>(0));
      } catch (const db::DbError&) {
        // An unreadable row belongs to nothing.
      }
    }
  } catch (const std::exception&) {
    // When the rows cannot be read both flags stay false, so callers touch the located row alone.
    return {};
  }
  LegacyMatch flags;
  for (const auto& directory_id : rows) {
    // No visibility filter is passed: whom a row belongs to is judged over all directories, not
    // just those the caller may see.
    auto resolved = resolve_image_locator(registry, std::nullopt, directory_id, image_id);
    if (!resolved || *resolved != target) continue;
    // A row with a directory id can only resolve to that same id, so a match means it equals
    // target.directory_id. The SQL conditions rely on this when they test the target's id.
    if (directory_id) flags.with_directory = true;
    else flags.without_directory = true;
  }
  return flags;
}

// The limit itself counts: 90 of 100 is completed, 89 of 100 is not. An unknown duration never
// completes.
bool is_completed(double playback_position, double duration) {
  return duration > 0 && playback_position / duration >= 0.9;
}

core::Json save_watch_position(const db::LibraryRegistry& registry, std::int64_t image_id,
                               const LocatorRequest& query, const SavePosition& body, const DirectoryVisible& visible) {
  // Both values must be zero or less to skip. Position 0 with duration 120 is still saved and
  // moves the entry back to the start. The skip comes before the locator checks, so it reports no
  // conflict and no missing item.
  if (body.playback_position <= 0 && body.duration <= 0) {
    core::Json skip = core::Json::object();
    skip["completed"] = false;
    skip["duration"] = 0.0;
    skip["image_id"] = image_id;
    skip["playback_position"] = 0.0;
    skip["progress"] = 0.0;
    skip["skipped"] = true;
    return skip;
  }
  const LocatorRequest& from_body = body.locator;
  // Only a part named on both sides can conflict; a part named once is taken over by the merge
  // below.
  if (query.directory_id && from_body.directory_id && *query.directory_id != *from_body.directory_id)
    throw core::AppError::bad_request("Watch history directory locator does not match request body");
  // "primary" and the primary library's uuid name the same library.
  if (query.library_id && from_body.library_id &&
      db::normalize_library_id(registry, *query.library_id) != db::normalize_library_id(registry, *from_body.library_id))
    throw core::AppError::bad_request("Watch history library locator does not match request body");
  // Each part is merged on its own, so the library may come from the query and the directory from
  // the body.
  LocatorRequest merged{query.library_id ? query.library_id : from_body.library_id,
                        query.directory_id ? query.directory_id : from_body.directory_id};
  auto target = watch_target_of(registry, image_id, merged, visible);
  if (!target)
    throw core::AppError::not_found(
        fmt::format("Image {} was not found at the requested watch-history locator", image_id));
  // Worked out before the transaction opens, because it takes a primary connection of its own and
  // probes directory databases; neither should happen while the write lock is held.
  const LegacyMatch flags = legacy_match_flags(registry, image_id, *target);
  const bool completed = is_completed(body.playback_position, body.duration);

  auto conn = registry.primary()->pool.get();
  // One transaction: a failed upsert keeps the unlocated rows it would have replaced.
  db::Transaction tx(*conn, db::Transaction::Mode::Immediate);
  // Removes the unlocated rows that the upsert below replaces. With both flags false the condition
  // matches nothing, so ambiguous rows and rows of other items stay.
  conn->execute(
      "DELETE FROM watch_history\n"
      "WHERE library_id IS NULL AND image_id = ?1 AND (\n"
      "(?2 AND directory_id = ?4)\n"
      "OR (?3 AND directory_id IS NULL)\n"
      ")",
      image_id, flags.with_directory, flags.without_directory, target->directory_id);
  // A repeated save hits the conflict clause and updates the located row in place. SQLite treats
  // NULLs as distinct in a unique key, so an unlocated row would never conflict here and needs the
  // delete above.
  conn->execute(
      "INSERT INTO watch_history\n"
      "(library_id, directory_id, image_id, playback_position, duration, completed, last_watched)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, CURRENT_TIMESTAMP)\n"
      "ON CONFLICT(library_id, directory_id, image_id) DO UPDATE SET\n"
      "playback_position = excluded.playback_position,\n"
      "duration = excluded.duration,\n"
      "completed = excluded.completed,\n"
      "last_watched = CURRENT_TIMESTAMP",
      target->library_id, target->directory_id, image_id, body.playback_position, body.duration, completed);
  tx.commit();

  // The database sets the timestamp and it is not read back, so the key is dropped rather than
  // sent as null.
  core::Json out = watch_entry_json(image_id, *target, body.playback_position, body.duration, completed, std::nullopt);
  out.erase("last_watched");
  return out;
}

core::Json get_watch_position(const db::LibraryRegistry& registry, std::int64_t image_id, const LocatorRequest& query,
                              const DirectoryVisible& visible) {
  auto target = watch_target_of(registry, image_id, query, visible);
  if (!target) throw watch_image_not_found(image_id);
  const LegacyMatch flags = legacy_match_flags(registry, image_id, *target);
  auto conn = registry.primary()->pool.get();
  try {
    // `library_id IS NULL` is 0 for a located row and 1 for an unlocated one, so ascending order
    // with LIMIT 1 falls back to an unlocated row only when no located one exists.
    auto st = conn->prepare(std::string("SELECT image_id, playback_position, duration, completed, last_watched\n"
                                         "FROM watch_history\n") +
                            kItemRowsCondition + "\nORDER BY library_id IS NULL ASC\nLIMIT 1");
    st.bind_all(target->library_id, target->directory_id, image_id, flags.with_directory, flags.without_directory);
    // The item exists but was never watched: this answers with zeros, whereas an item that cannot
    // be resolved has already thrown a 404.
    if (!st.step()) return watch_entry_json(image_id, *target, 0.0, 0.0, false, std::nullopt);
    return watch_entry_json(st.get<std::int64_t>(0), *target, st.get<double>(1), st.get<double>(2),
                      st.get<std::int64_t>(3) != 0, st.get<std::optional<std::string>>(4));
  } catch (const db::DbError& e) {
    // This read answers with the database's own words.
    throw core::AppError::internal(e.sqlite_message());
  }
}

core::Json delete_watch_entry(const db::LibraryRegistry& registry, std::int64_t image_id, const LocatorRequest& query,
                              const DirectoryVisible& visible) {
  std::optional<WatchLocator> target;
  if (query.library_id && query.directory_id) {
    // Both parts named: the entry can go even after its item has gone.
    auto library = db::library_context(registry, *query.library_id);
    if (!library) throw core::AppError::not_found(fmt::format("Library {} was not found", *query.library_id));
    // A refused directory gets the same text as a missing entry, so the answer does not reveal
    // which of the two it was.
    if (!admits(visible, **library, *query.directory_id))
      throw core::AppError::not_found(fmt::format("No watch history for image {}", image_id));
    // Saved rows carry the uuid, so the name "primary" from the query would match none of them.
    target = WatchLocator{(*library)->uuid, *query.directory_id};
  } else {
    target = watch_target_of(registry, image_id, query, visible);
    if (!target) throw watch_image_not_found(image_id);
  }
  // For an item that has gone, no unlocated row can resolve to the target, so both flags are false
  // and only the located row is deleted.
  const LegacyMatch flags = legacy_match_flags(registry, image_id, *target);
  auto conn = registry.primary()->pool.get();
  const std::int64_t removed =
      conn->execute(std::string("DELETE FROM watch_history\n") + kItemRowsCondition, target->library_id,
                    target->directory_id, image_id, flags.with_directory, flags.without_directory);
  if (removed == 0) throw core::AppError::not_found(fmt::format("No watch history for image {}", image_id));
  core::Json out = core::Json::object();
  out["directory_id"] = target->directory_id;
  out["image_id"] = image_id;
  out["library_id"] = target->library_id;
  out["success"] = true;
  return out;
}

namespace {

// The ids of the rows whose item lies in a directory `visible` admits: a located row by its own
// locator, an unlocated one by the one item it belongs to. Rows of libraries that are not mounted
// and unlocated rows of no single item are nobody's to see.
std::vector<std::int64_t> visible_watch_rows(const db::LibraryRegistry& registry, const DirectoryVisible& visible) {
  struct Row {
    std::int64_t id = 0;
    std::int64_t image_id = 0;
    std::optional<std::int64_t> directory_id;
    std::optional<std::string> library_id;
  };
  // Rows are collected in an inner scope so that the primary connection is returned before the
  // loop below starts probing directory databases.
  std::vector<Row> rows;
  {
    auto conn = registry.primary()->pool.get();
    auto st = conn->prepare("SELECT id, image_id, directory_id, library_id FROM watch_history");
    while (st.step()) {
      try {
        rows.push_back({st.get<std::int64_t>(0), st.get<std::int64_t>(1), st.get<std::optional<std::int64_t>>(2),
                        st.get<std::optional<std::string>>(3)});
      } catch (const db::DbError&) {
        // A row that does not read as an entry is left as it is.
      }
    }
  }
  std::vector<std::int64_t> ids;
  for (const Row& row : rows) {
    std::optional<WatchLocator> at;
    if (row.library_id && row.directory_id) {
      // A complete locator is taken as stored, without probing for the image, so entries of items
      // that no longer exist can still be cleared.
      at = WatchLocator{*row.library_id, *row.directory_id};
    } else {
      // Resolved without `visible`, which is applied afterwards. If image 7 lies in directories 2
      // and 5 and only 2 is visible, filtering first would wrongly assign the ambiguous row to 2.
      at = resolve_image_locator(registry, row.library_id, row.directory_id, row.image_id);
    }
    if (!at) continue;
    const auto library = db::library_context(registry, at->library_id);
    if (library && admits(visible, **library, at->directory_id)) ids.push_back(row.id);
  }
  return ids;
}

}  // namespace

core::Json clear_watch_history(const db::LibraryRegistry& registry, const DirectoryVisible& visible) {
  core::Json out = core::Json::object();
  // An empty filter means no restriction, so one statement clears the table, including rows that
  // resolve to no item.
  if (!visible) {
    auto conn = registry.primary()->pool.get();
    out["deleted"] = conn->execute("DELETE FROM watch_history");
  } else {
    // Read before the connection is taken: the check reads the libraries' own databases.
    const std::vector<std::int64_t> ids = visible_watch_rows(registry, visible);
    auto conn = registry.primary()->pool.get();
    db::Transaction tx(*conn, db::Transaction::Mode::Immediate);
    std::int64_t deleted = 0;
    // Counts what each statement really removed: a row deleted by someone else since the ids were
    // read adds 0.
    for (const std::int64_t id : ids) deleted += conn->execute("DELETE FROM watch_history WHERE id = ?1", id);
    tx.commit();
    out["deleted"] = deleted;
  }
  out["success"] = true;
  return out;
}

// For example, 0 and -5 become 1, and 500 becomes 100.
std::int64_t continue_watching_limit(std::optional<std::int64_t> requested) {
  return std::clamp<std::int64_t>(requested.value_or(20), 1, 100);
}

namespace {

struct WatchHistoryRow {
  std::int64_t image_id = 0;
  double position = 0.0;
  double duration = 0.0;
  std::optional<std::string> last_watched;
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
};

// Carries no SQL limit, because the listing may drop rows afterwards and must be able to go on to
// older ones. Column 3 is not read, since the WHERE clause already fixes completed at 0.
std::vector<WatchHistoryRow> unfinished_watch_rows(const db::LibraryRegistry& registry) {
  auto conn = registry.primary()->pool.get();
  auto st = conn->prepare(
      "SELECT image_id, playback_position, duration, completed, last_watched,\n"
      "directory_id, library_id\n"
      "FROM watch_history\n"
      "WHERE completed = 0 AND playback_position > 0\n"
      "ORDER BY last_watched DESC");
  std::vector<WatchHistoryRow> rows;
  while (st.step()) {
    try {
      rows.push_back({st.get<std::int64_t>(0), st.get<double>(1), st.get<double>(2),
                      st.get<std::optional<std::string>>(4), st.get<std::optional<std::int64_t>>(5),
                      st.get<std::optional<std::string>>(6)});
    } catch (const db::DbError&) {
      // A row that does not read as an entry is passed over.
    }
  }
  return rows;
}

// What one library says about its directories during one listing: read once per request.
struct WatchLibraryView {
  std::optional<std::unordered_set<std::int64_t>> visible;
  std::map<std::int64_t, bool> shown;  // directory id -> listed (known, visible, on disk)
};

}  // namespace

// The limit counts accepted items, not rows examined: with a limit of 20 and 30 rows of which 15
// are dropped, all 30 are tried and 15 items are returned.
core::Json continue_watching(const db::LibraryRegistry& registry, std::int64_t limit,
                             const DirectoryVisibilityQuery& visibility) {
  const std::vector<WatchHistoryRow> rows = unfinished_watch_rows(registry);
  std::map<std::string, WatchLibraryView> views;
  core::Json items = core::Json::array();
  for (const WatchHistoryRow& row : rows) {
    if (static_cast<std::int64_t>(items.size()) >= limit) break;
    // Even a fully located row is probed here, so an entry whose image has left its directory
    // database is not listed.
    auto at = resolve_image_locator(registry, row.library_id, row.directory_id, row.image_id);
    if (!at) continue;
    auto library = db::library_context(registry, at->library_id);
    if (!library) continue;
    // `fresh` is true only for the first row of a library, so the visibility query runs once per
    // library however many entries it has.
    auto [view_it, fresh] = views.try_emplace(at->library_id);
    WatchLibraryView& view = view_it->second;
    if (fresh) {
      auto conn = (*library)->pool.get();
      view.visible = visibility(*conn);
    }
    // The entry starts as false and is settled on first sight; ten entries from one directory cost
    // one path query and one disk check.
    auto [shown_it, unseen] = view.shown.try_emplace(at->directory_id, false);
    if (unseen) {
      std::optional<std::string> path;
      {
        // The inner scope returns the connection before the disk is touched.
        auto conn = (*library)->pool.get();
        path = conn->query_optional<std::string>("SELECT path FROM watch_directories WHERE id = ?1", at->directory_id);
      }
      std::error_code ec;
      // A null path, a hidden directory or a failed disk check all leave it unlisted; the
      // error_code overload turns file system errors into false instead of an exception.
      shown_it->second = path && (!view.visible || view.visible->contains(at->directory_id)) &&
                         std::filesystem::is_directory(*path, ec);
    }
    if (!shown_it->second) continue;
    items.push_back(watch_entry_json(row.image_id, *at, row.position, row.duration, false, row.last_watched));
  }
  core::Json out = core::Json::object();
  // Read before the move below empties `items`. It is the number of entries returned, not of all
  // unfinished ones.
  out["total"] = items.size();
  out["items"] = std::move(items);
  return out;
}

}  // namespace tessara::services::streaming
