/*
 * Stores an image's predictions across two databases: tag names in the library's, links from image
 * to tag in the directory's. The two are committed separately, names first, so a failure while
 * linking is followed by a cleanup of the names this run created. After success the post counts of
 * the tags gained or lost are refreshed. persist_auto_tag_predictions holds tag_persistence_lock
 * throughout, so these steps do not interleave with another run of it.
 */
#include "services/tagging/tag_persistence.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <optional>

#include "core/log.h"
#include "services/tagging/tag_locks.h"
#include "services/tagging/tag_post_counts.h"
#include "services/tasks/task_types.h"

namespace tessara::services {

namespace {

struct CreatedTags {
  TagLinks links;
  std::vector<std::int64_t> created;  // ids of rows this run inserted
};

CreatedTags insert_tags(const db::LibraryContext& library, const std::vector<AutoTagPrediction>& predictions) {
  CreatedTags out;
  auto conn = library.pool.get();
  db::Transaction tx(*conn);
  auto insert = conn->prepare("INSERT OR IGNORE INTO tags (name, category) VALUES (?1, ?2)");
  auto select = conn->prepare("SELECT id FROM tags WHERE name = ?1");
  for (const AutoTagPrediction& p : predictions) {
    insert.bind(1, p.name).bind(2, p.category);
    // One changed row means the name was new, so its id is noted for a possible cleanup. An
    // ignored insert leaves the existing row and its stored category as they are.
    const bool inserted = insert.run() == 1;
    select.bind(1, p.name);
    if (!select.step()) throw db::Connection::no_rows_error();
    const auto id = select.get<std::int64_t>(0);
    select.reset();
    if (inserted) out.created.push_back(id);
    out.links.emplace_back(id, p.confidence);
  }
  tx.commit();
  return out;
}

}  // namespace

void replace_automatic_image_tags(db::Connection& conn, std::int64_t image_id, const TagLinks& links,
                                  std::set<std::int64_t>& affected) {
  std::set<std::int64_t> removed;
  db::Transaction tx(conn);
  {
    auto st = conn.prepare("SELECT tag_id FROM image_tags WHERE image_id = ?1 AND is_manual = 0");
    st.bind(1, image_id);
    while (st.step()) removed.insert(st.get<std::int64_t>(0));
  }
  conn.execute("DELETE FROM image_tags WHERE image_id = ?1 AND is_manual = 0", image_id);
  // An insert that conflicts with a row still present, such as a manual link, is skipped instead
  // of failing the whole replacement.
  auto insert = conn.prepare(
      "INSERT OR IGNORE INTO image_tags (image_id, tag_id, confidence, is_manual) VALUES (?1, ?2, ?3, 0)");
  for (const auto& [tag_id, confidence] : links) {
    insert.bind(1, image_id).bind(2, tag_id).bind(3, confidence);
    insert.run();
  }
  tx.commit();
  // Done after the commit, so a failed replacement adds nothing. With old tags 3 and 5 and new
  // ones 5 and 8, the caller's set ends as 3, 5 and 8.
  affected.insert(removed.begin(), removed.end());
}

void remove_orphan_created_tags(const db::LibraryContext& library, const std::vector<std::int64_t>& tag_ids) {
  for (std::int64_t tag_id : tag_ids) {
    bool in_use = false;
    for (std::int64_t directory_id : db::list_directory_db_ids(library.directory_dbs.directories())) {
      std::optional<db::PooledConnection> conn;
      try {
        conn.emplace(db::directory_db_pool(library.directory_dbs, directory_id).get());
      } catch (const core::AppError&) {
        continue;
      }
      // The first link found keeps the tag and ends the search for it.
      if ((*conn)->query_one<std::int64_t>("SELECT COUNT(*) FROM image_tags WHERE tag_id = ?1", tag_id) > 0) {
        in_use = true;
        break;
      }
    }
    if (in_use) continue;
    auto conn = library.pool.get();
    // The conditions are tested again on the library's own rows within the DELETE itself, so a tag
    // counted or linked there stays.
    conn->execute(
        "DELETE FROM tags WHERE id = ?1 AND post_count = 0 AND NOT EXISTS (SELECT 1 FROM image_tags WHERE tag_id = ?1)",
        tag_id);
  }
}

void persist_auto_tag_predictions(const std::vector<AutoTagPrediction>& predictions, const db::LibraryContext& library,
                                  std::int64_t directory_id, std::int64_t image_id) {
  std::lock_guard lock(tag_persistence_lock());

  std::optional<db::PooledConnection> dir_conn;
  dir_conn.emplace(db::directory_db_pool(library.directory_dbs, directory_id).get());
  // Checked before any tag is inserted, so an unknown image leaves no new names behind.
  if (!(*dir_conn)->query_one<bool>("SELECT EXISTS(SELECT 1 FROM images WHERE id = ?1)", image_id))
    throw core::AppError::not_found(fmt::format("Image {} was not found in directory {}", image_id, directory_id));

  const CreatedTags tags = insert_tags(library, predictions);
  std::set<std::int64_t> affected;
  for (const auto& link : tags.links) affected.insert(link.first);

  // The failure is kept rather than thrown at once, so the connection can be released and the new
  // tags cleaned up first.
  std::exception_ptr link_failure;
  try {
    replace_automatic_image_tags(**dir_conn, image_id, tags.links, affected);
  } catch (...) {
    link_failure = std::current_exception();
  }
  // remove_orphan_created_tags asks the directory pools for connections again, so this one is
  // given up first.
  dir_conn.reset();

  if (!link_failure) {
    // The links are committed by now, so a failed refresh is logged and the call still succeeds.
    try {
      refresh_tag_post_counts(library, affected);
    } catch (const std::exception& e) {
      core::log::error(kTaskQueueLogTarget,
                       "[TaskQueue] Failed to refresh tag post counts after tagging directory #{} image #{}: {}",
                       directory_id, image_id, e.what());
    }
    return;
  }
  try {
    remove_orphan_created_tags(library, tags.created);
  } catch (const std::exception& e) {
    core::log::error(kTaskQueueLogTarget, "[TaskQueue] Failed to clean up tags after prediction rollback: {}",
                     e.what());
  }
  // The caller sees the linking error, even when the cleanup logged a failure of its own.
  std::rethrow_exception(link_failure);
}

}  // namespace tessara::services
