#include "services/tasks/tagging_jobs.h"

#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "db/directory_db.h"
#include "server/state.h"
#include "services/library/item_locator.h"
#include "services/tasks/task_enqueue.h"
#include "services/tasks/task_types.h"

namespace tessara::services {
namespace {

constexpr std::int32_t kImageTaskPriority = 5;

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

std::int64_t queue_image_tasks(const server::AppState& state, const std::vector<std::int64_t>& directories,
                               std::string_view selection, std::string_view task_type) {
  const db::LibraryContext& primary = *state.libraries->primary();
  std::int64_t queued = 0;
  for (const std::int64_t directory_id : directories) {
    std::optional<db::DbPool> pool;
    std::optional<db::PooledConnection> conn;
    try {
      pool.emplace(open_directory_pool(primary, directory_id));
      conn.emplace(pool->get());
    } catch (const std::exception&) {
      continue;
    }
    const std::vector<std::int64_t> ids = select_image_ids(conn->get(), selection);
    for (const std::int64_t image_id : ids) {
      core::Json payload = core::Json::object();
      payload["directory_id"] = directory_id;
      payload["image_id"] = image_id;
      try {
        if (enqueue_task(state, task_type, payload, kImageTaskPriority, image_id)) ++queued;
      } catch (const std::exception&) {
        // One image's task lost; the next call or the guardian queues it again.
      }
    }
  }
  return queued;
}

}  // namespace

std::int64_t queue_untagged_images(const server::AppState& state, std::optional<std::int64_t> directory_id) {
  const auto& directories = state.libraries->primary()->directory_dbs.directories();
  std::vector<std::int64_t> ids;
  if (directory_id) {
    if (!db::directory_db_exists(directories, *directory_id)) throw core::AppError::not_found("Directory not found");
    ids.push_back(*directory_id);
  } else {
    ids = db::list_directory_db_ids(directories);
  }
  return queue_image_tasks(state, ids, "SELECT id FROM images WHERE id NOT IN (SELECT DISTINCT image_id FROM image_tags)",
                           kTaskTag);
}

std::int64_t queue_age_detection(const server::AppState& state) {
  const auto& directories = state.libraries->primary()->directory_dbs.directories();
  return queue_image_tasks(state, db::list_directory_db_ids(directories), "SELECT id FROM images", kTaskAgeDetect);
}

}  // namespace tessara::services
