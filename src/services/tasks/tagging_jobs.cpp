#include "services/tasks/tagging_jobs.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "db/directory_db.h"
#include "core/app_state.h"
#include "services/library/item_locator.h"
#include "services/tasks/task_enqueue.h"
#include "services/tasks/task_queue_control.h"
#include "services/tasks/task_types.h"

namespace tessara::services {
namespace {

constexpr std::int32_t kImageTaskPriority = 5;
constexpr std::size_t kEnqueueBatch = 500;

// The ids the selection returns, in its order; a failing step ends the list there.
std::vector<std::int64_t> select_image_ids(db::Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);  // a failure here fails the request
  std::vector<std::int64_t> ids;
  for (;;) {
    try {
      if (!st.step()) break;
      if (st.column_type(0) == db::ColumnType::Integer) ids.push_back(st.get<std::int64_t>(0));
    } catch (const db::DbError&) {
      break;
    }
  }
  return ids;
}

// Adds the tasks of one directory in transactions of up to kEnqueueBatch tasks: one commit per task
// would make a large library's request wait on the disk for every image. Workers may claim each
// batch as soon as it is committed. Answers how many were added.
std::int64_t queue_directory_tasks(const core::AppState& state, std::int64_t directory_id,
                                   const std::vector<std::int64_t>& image_ids, std::string_view task_type) {
  const db::LibraryRegistry& registry = *state.libraries;
  std::optional<db::PooledConnection> conn;
  try {
    conn.emplace(registry.primary()->pool.get());
  } catch (const std::exception&) {
    return 0;  // like a failed enqueue: nothing added, nothing reported
  }
  std::int64_t queued = 0;
  for (std::size_t start = 0; start < image_ids.size(); start += kEnqueueBatch) {
    const std::size_t end = std::min(image_ids.size(), start + kEnqueueBatch);
    std::int64_t added = 0;
    try {
      db::Transaction tx(**conn, db::Transaction::Mode::Immediate);
      for (std::size_t i = start; i < end; ++i) {
        core::Json payload = core::Json::object();
        payload["directory_id"] = directory_id;
        payload["image_id"] = image_ids[i];
        try {
          if (enqueue_task_on(**conn, registry, task_type, payload, kImageTaskPriority, image_ids[i])) ++added;
        } catch (const std::exception&) {
          // One image's task lost; the next call or the guardian queues it again.
        }
      }
      tx.commit();
    } catch (const std::exception&) {
      // The batch could not be written; its images are left for the next call.
      continue;
    }
    queued += added;
    if (added > 0) state.task_queue->task_wakeup->notify_all();
  }
  return queued;
}

std::int64_t queue_image_tasks(const core::AppState& state, const std::vector<std::int64_t>& directories,
                               std::string_view selection, std::string_view task_type) {
  const db::LibraryContext& primary = *state.libraries->primary();
  std::int64_t queued = 0;
  for (const std::int64_t directory_id : directories) {
    std::vector<std::int64_t> ids;
    {
      std::optional<db::DbPool> pool;
      std::optional<db::PooledConnection> conn;
      try {
        pool.emplace(open_directory_pool(primary, directory_id));
        conn.emplace(pool->get());
      } catch (const std::exception&) {
        continue;
      }
      ids = select_image_ids(conn->get(), selection);
    }
    queued += queue_directory_tasks(state, directory_id, ids, task_type);
  }
  return queued;
}

}  // namespace

std::int64_t queue_untagged_images(const core::AppState& state, std::optional<std::int64_t> directory_id,
                                   const DirectoryVisible& visible) {
  const std::vector<std::int64_t> ids = job_directory_ids(*state.libraries->primary(), directory_id, visible);
  return queue_image_tasks(state, ids, "SELECT id FROM images WHERE id NOT IN (SELECT DISTINCT image_id FROM image_tags)",
                           kTaskTag);
}

std::int64_t queue_age_detection(const core::AppState& state, const DirectoryVisible& visible) {
  return queue_image_tasks(state, job_directory_ids(*state.libraries->primary(), std::nullopt, visible),
                           "SELECT id FROM images", kTaskAgeDetect);
}

}  // namespace tessara::services
