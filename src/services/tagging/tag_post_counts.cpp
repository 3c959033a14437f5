/*
 * Recounts tags by running one grouped COUNT against every directory database it can open, adding
 * the results up in memory and storing the sums in library.db. Writing starts after the last
 * directory has been read, so an exception during counting leaves the stored counts as they were.
 * The refresh lock is held from before the first read until after the commit, so two refreshes
 * cannot interleave their reads and writes.
 */
#include "services/tagging/tag_post_counts.h"

#include <map>
#include <mutex>
#include <string>

#include "core/log.h"
#include "services/tasks/task_types.h"
#include "services/tagging/tag_locks.h"

namespace tessara::services {

namespace {

// One placeholder per tag: n = 3 gives "IN (?, ?, ?)", which the caller binds from index 1 in set
// order.
std::string counting_sql(std::size_t n) {
  std::string sql = "SELECT tag_id, COUNT(*) FROM image_tags WHERE tag_id IN (";
  for (std::size_t i = 0; i < n; ++i) sql += i ? ", ?" : "?";
  sql += ") GROUP BY tag_id";
  return sql;
}

}  // namespace

void refresh_tag_post_counts(const db::LibraryContext& library, const std::set<std::int64_t>& tag_ids) {
  if (tag_ids.empty()) return;
  std::lock_guard lock(tag_count_refresh_lock());

  const std::string sql = counting_sql(tag_ids.size());
  std::map<std::int64_t, std::int64_t> totals;
  // GROUP BY yields no row for a tag without links, so each total starts at 0; otherwise a tag
  // that lost its last link would keep its old count.
  for (std::int64_t id : tag_ids) totals.emplace(id, 0);

  for (std::int64_t directory_id : db::list_directory_db_ids(library.directory_dbs.directories())) {
    std::optional<db::DbPool> pool;
    try {
      pool = db::directory_db_pool(library.directory_dbs, directory_id);
    } catch (const core::AppError&) {
      core::log::warn(kTaskQueueLogTarget, "[TaskQueue] Skipping unavailable directory #{} during tag count refresh",
                      directory_id);
      continue;
    }
    std::optional<db::PooledConnection> conn;
    try {
      conn.emplace(pool->get());
    } catch (const core::AppError&) {
      core::log::warn(kTaskQueueLogTarget, "[TaskQueue] Skipping unreadable directory #{} during tag count refresh",
                      directory_id);
      continue;
    }
    std::optional<db::Statement> st;
    try {
      st.emplace((*conn)->prepare(sql));
    } catch (const db::DbError& e) {
      core::log::warn(kTaskQueueLogTarget, "[TaskQueue] Skipping directory #{} during tag count refresh: {}",
                      directory_id, e.sqlite_message());
      continue;
    }
    int index = 1;
    for (std::int64_t id : tag_ids) st->bind(index++, id);
    while (st->step()) totals[st->get<std::int64_t>(0)] += st->get<std::int64_t>(1);
  }

  auto conn = library.pool.get();
  db::Transaction tx(*conn);
  auto update = conn->prepare("UPDATE tags SET post_count = ?1 WHERE id = ?2");
  for (const auto& [id, total] : totals) {
    update.bind(1, total).bind(2, id);
    update.run();
  }
  tx.commit();
}

}  // namespace tessara::services
