/*
 * Adds tag names to one image as manual tags and then recomputes the stored counts they affect.
 * Names become ids in the library database, links go into the directory's database, and both are
 * committed before the recount starts. The recount holds write transactions on the library and
 * every listed directory database at once, so no total can shift while it is being summed. A
 * failed recount therefore leaves the new links in place and is reported beside their number.
 */
#include "services/tag_files/sidecar_apply.h"

#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "db/directory_db.h"
#include "services/tagging/tag_locks.h"

namespace tessara::services::tag_files {
namespace {

// Must match the wait the pool sets on its connections: begin_immediate puts this value back
// without reading the earlier one.
constexpr std::chrono::milliseconds kPoolBusyTimeout{60000};

// The tag ids in the names' order, every name inserted first when it is new.
std::vector<std::int64_t> ensure_global_tags(const db::LibraryContext& library, const TagSet& tags) {
  std::vector<std::int64_t> ids;
  ids.reserve(tags.size());
  db::PooledConnection conn = library.pool.get();
  db::Transaction tx(*conn);
  auto insert = conn->prepare_cached("INSERT OR IGNORE INTO tags (name, category) VALUES (?1, 'general')");
  auto select = conn->prepare_cached("SELECT id FROM tags WHERE name = ?1");
  for (const std::string& name : tags) {
    insert.bind(1, name);
    // Ignored for a name that already exists, so the select below finds the id in either case.
    insert.run();
    select.bind(1, name);
    if (!select.step()) throw db::Connection::no_rows_error();
    ids.push_back(select.get<std::int64_t>(0));
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    select.reset();
  }
  tx.commit();
  return ids;
}

// Returns only the links that are new: of five tags, two already linked, it reports 3.
std::uint64_t link_manual_tags(const db::LibraryContext& library, std::int64_t directory_id, std::int64_t image_id,
                               const std::vector<std::int64_t>& tag_ids) {
  std::uint64_t added = 0;
  db::DbPool pool = db::directory_db_pool(library.directory_dbs, directory_id);
  db::PooledConnection conn = pool.get();
  db::Transaction tx(*conn);
  auto insert = conn->prepare_cached(
      "INSERT OR IGNORE INTO image_tags (image_id, tag_id, confidence, is_manual)\n"
      "VALUES (?1, ?2, NULL, 1)");
  for (std::int64_t tag_id : tag_ids) {
    insert.bind(1, image_id).bind(2, tag_id);
    added += static_cast<std::uint64_t>(insert.run());
  }
  tx.commit();
  return added;
}

// BEGIN IMMEDIATE waiting at most `wait` for the write lock; the connection keeps the pool's wait.
void begin_immediate(db::Connection& conn, std::chrono::milliseconds wait) {
  if (wait == kPoolBusyTimeout) {
    conn.exec("BEGIN IMMEDIATE");
    return;
  }
  conn.exec(fmt::format("PRAGMA busy_timeout = {}", wait.count()));
  try {
    conn.exec("BEGIN IMMEDIATE");
  } catch (...) {
    // The connection goes back to the pool, so the shortened wait must not outlive a failed BEGIN
    // either.
    conn.exec(fmt::format("PRAGMA busy_timeout = {}", kPoolBusyTimeout.count()));
    throw;
  }
  conn.exec(fmt::format("PRAGMA busy_timeout = {}", kPoolBusyTimeout.count()));
}

db::Connection* locked(LockSet& set, std::size_t index, std::int64_t directory_id) {
  // The set is built in the listing's order, so the entry usually sits at the same index.
  if (index < set.size() && set[index].directory_id == directory_id) return &*set[index].conn;
  for (LockedDirectory& e : set) {
    if (e.directory_id == directory_id) return &*e.conn;
  }
  return nullptr;
}

// Locks the library first and then the directories in listing order, sums, writes the counts, and
// commits the library before the directories. The directory transactions only read; they are there
// to keep writers out.
void reconcile_counts(const db::LibraryContext& library, const std::vector<std::int64_t>& directory_ids,
                      std::int64_t directory_id, const std::vector<std::int64_t>& tag_ids,
                      const ApplyOptions& options) {
  db::PooledConnection lib = library.pool.get();
  begin_immediate(*lib, options.busy_timeout);
  bool library_open = true;
  LockSet set;
  try {
    for (std::int64_t id : directory_ids) {
      db::DbPool pool = db::directory_db_pool(library.directory_dbs, id);
      db::PooledConnection conn = pool.get();
      begin_immediate(*conn, options.busy_timeout);
      // Added only once its BEGIN has succeeded, so the set holds just the connections with an
      // open transaction.
      set.push_back(LockedDirectory{id, std::move(conn)});
    }

    std::map<std::int64_t, std::int64_t> totals;
    if (!tag_ids.empty()) {
      const std::set<std::int64_t> distinct(tag_ids.begin(), tag_ids.end());
      // Starting at 0 matters for a tag without links: GROUP BY returns no row for it, yet its
      // count must still be written.
      for (std::int64_t id : distinct) totals[id] = 0;
      std::string marks;
      // Three ids give "?,?,?"; the loop below binds them in the same set order, starting at index
      // 1.
      for (std::size_t i = 0; i < distinct.size(); ++i) marks += i ? ",?" : "?";
      const std::string sql = fmt::format("SELECT tag_id, COUNT(*) FROM image_tags\nWHERE tag_id IN ({}) GROUP BY tag_id", marks);
      for (std::size_t i = 0; i < directory_ids.size(); ++i) {
        db::Connection* conn = locked(set, i, directory_ids[i]);
        if (!conn) throw core::AppError::internal("Missing locked directory database");
        auto count = conn->prepare_cached(sql);
        int at = 0;
        for (std::int64_t id : distinct) count.bind(++at, id);
        while (count.step()) totals[count.get<std::int64_t>(0)] += count.get<std::int64_t>(1);
      }
    }

    std::int64_t tagged = 0;
    {
      db::Connection* conn = nullptr;
      for (std::size_t i = 0; i < directory_ids.size() && !conn; ++i) {
        if (directory_ids[i] == directory_id) conn = locked(set, i, directory_id);
      }
      // Reached when the selected directory is not in the listing the locks were taken from.
      if (!conn) throw core::AppError::internal("Missing selected directory lock");
      // An image with four tags counts once.
      tagged = conn->query_one<std::int64_t>("SELECT COUNT(DISTINCT image_id) FROM image_tags");
    }

    auto update = lib->prepare_cached("UPDATE tags SET post_count = ?1 WHERE id = ?2");
    for (const auto& [id, total] : totals) {
      update.bind(1, total).bind(2, id);
      update.run();
    }
    lib->execute("UPDATE watch_directories SET tagged_count = ?1 WHERE id = ?2", tagged, directory_id);
    lib->exec("COMMIT");
    // From here the counts are permanent, so the handler below must not roll the library back.
    library_open = false;
    commit_locked_directories(set);
  } catch (...) {
    // Does nothing if commit_locked_directories failed, since that has already rolled back and
    // emptied the set.
    rollback_locked_directories(set);
    if (library_open) {
      try {
        lib->exec("ROLLBACK");
      } catch (const std::exception&) {
        // nothing was written that the failure has not already undone
      }
    }
    throw;
  }
}

}  // namespace

void commit_locked_directories(LockSet& set) {
  for (LockedDirectory& entry : set) {
    try {
      entry.conn->exec("COMMIT");
    } catch (...) {
      // The error is captured before the rollback, which runs statements of its own.
      core::AppError error = core::to_app_error(std::current_exception());
      rollback_locked_directories(set);
      throw error;
    }
  }
  set.clear();
}

void rollback_locked_directories(LockSet& set) noexcept {
  for (LockedDirectory& entry : set) {
    try {
      entry.conn->exec("ROLLBACK");
    } catch (const std::exception&) {
      // an entry that already committed has nothing to roll back
    }
  }
  set.clear();
}

ApplyOutcome apply_sidecar_tags(const db::LibraryContext& library, std::int64_t directory_id, std::int64_t image_id,
                                const TagSet& tags, std::uint64_t& query_budget, const ApplyOptions& options) {
  std::lock_guard persistence(tag_persistence_lock());
  std::lock_guard counts(tag_count_refresh_lock());

  const std::vector<std::int64_t> directory_ids = db::list_directory_db_ids(library.directory_dbs.directories());
  // Each directory database costs one count query. With 10 left and 12 directories the call is
  // refused before anything is written, and the budget stays at 10.
  if (query_budget < directory_ids.size()) {
    return {0, core::AppError::bad_request(
                   fmt::format("WD14 count reconciliation exceeds the {}-query operation limit", kWd14QueryBudget))};
  }
  // Charged up front and not given back if a later step fails.
  query_budget -= directory_ids.size();

  ApplyOutcome out;
  std::vector<std::int64_t> tag_ids;
  try {
    tag_ids = ensure_global_tags(library, tags);
    out.tags_added = link_manual_tags(library, directory_id, image_id, tag_ids);
  } catch (...) {
    return {0, core::to_app_error(std::current_exception())};
  }
  try {
    reconcile_counts(library, directory_ids, directory_id, tag_ids, options);
  } catch (...) {
    // tags_added keeps its value, because the links were committed before the recount failed.
    out.error = core::to_app_error(std::current_exception());
  }
  return out;
}

}  // namespace tessara::services::tag_files
