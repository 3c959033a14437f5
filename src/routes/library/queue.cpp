/*
 * Lists tasks, reports the queue status and cancels single tasks, each limited to the folders the
 * caller may see. The limit is built once per request by `visible_task_directories`, which walks
 * all libraries, while the tasks themselves are read from the primary library's database. Both
 * steps run in the same blocking job, the limit first and the task query second.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "db/library.h"
#include "routes/library/routes.h"
#include "routes/library/task_visibility.h"
#include "server/caller_visibility.h"
#include "server/request_readers.h"
#include "services/tasks/task_overview.h"
#include "services/tasks/task_queue_control.h"

namespace tessara::routes::library {
namespace {

constexpr std::string_view kQueueLogTarget = "tessara_lib::routes::library";

struct TaskListQuery {
  std::optional<std::string> status;
  std::optional<std::string> task_type;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;

  static constexpr auto schema() {
    return server::record("TaskListQuery", server::field("status", &TaskListQuery::status),
                          server::field("task_type", &TaskListQuery::task_type),
                          server::field("limit", &TaskListQuery::limit),
                          server::field("offset", &TaskListQuery::offset));
  }
};

}  // namespace

// An empty result means no limit at all, whereas a result with empty lists means nothing is
// visible. Callers must keep the two apart and pass the optional on unchanged.
std::optional<services::TaskDirectories> visible_task_directories(const db::LibraryRegistry& registry,
                                                                  const server::CallerVisibility& seen) {
  if (seen.unrestricted()) return std::nullopt;
  services::TaskDirectories out;
  out.primary_uuid = registry.primary()->uuid;
  for (const db::LibraryHandle& library : db::all_libraries(registry)) {
    std::optional<std::unordered_set<std::int64_t>> ids;
    try {
      auto conn = library->pool.get();
      ids = seen.directory_ids(conn.get());
    } catch (const std::exception& e) {
      // Without the primary's directories the request fails rather than answer with its tasks
      // missing. Another library that cannot be read is logged and the loop goes on.
      if (library == registry.primary()) throw;
      core::log::warn(kQueueLogTarget, "Failed to read visible directories of library {}: {}", library->uuid, e.what());
    }
    // Indexing creates the entry even after a failed read, so such a library is present with an
    // empty list and shows no directories.
    std::vector<std::int64_t>& listed = out.by_library[library->uuid];
    if (ids) listed.assign(ids->begin(), ids->end());
    // The set has no fixed order; ids 9, 2, 5 leave here as 2, 5, 9.
    std::sort(listed.begin(), listed.end());
  }
  return out;
}

boost::asio::awaitable<server::Response> list_tasks(std::shared_ptr<core::AppState> state, server::Request& req) {
  const auto query = server::read_query<TaskListQuery>(req);
  // Filled by position in the order status, type, limit, offset; the pairs share a type, so a swap
  // would compile.
  services::TaskListFilter filter{query.status, query.task_type, query.limit, query.offset};
  db::LibraryHandle primary = state->libraries->primary();
  auto job = [state, primary, filter = std::move(filter), seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    // A copy is needed because the lambda is not mutable and its captured filter is const.
    services::TaskListFilter admitted = filter;
    // Done before taking the connection below, since this call borrows from the primary's pool
    // too. In this order the job holds one connection at a time.
    admitted.directories = visible_task_directories(*state->libraries, seen);
    auto conn = primary->pool.get();
    return services::list_tasks(conn.get(), admitted);
  };
  core::Json out = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(out));
}

boost::asio::awaitable<server::Response> get_queue_status(std::shared_ptr<core::AppState> state, server::Request& req) {
  db::LibraryHandle primary = state->libraries->primary();
  // Counted and listed as in the task list: tasks of folders the caller may not see are left out.
  auto job = [state, primary, seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    const auto directories = visible_task_directories(*state->libraries, seen);
    auto conn = primary->pool.get();
    return services::queue_status(conn.get(), directories);
  };
  core::Json out = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(out));
}

boost::asio::awaitable<server::Response> cancel_task(std::shared_ptr<core::AppState> state, server::Request& req) {
  const auto task_id = server::path_int<std::int64_t>(req, "task_id");
  db::LibraryHandle primary = state->libraries->primary();
  // The job gets its own shared reference to the tokens, so they outlive the cancel call.
  std::shared_ptr<services::TaskCancelTokens> tokens = state->task_queue->task_cancel_tokens;
  // A task of a folder the caller may not see is not found, as an unknown id.
  auto job = [state, primary, tokens, task_id, seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    const auto directories = visible_task_directories(*state->libraries, seen);
    auto conn = primary->pool.get();
    return services::cancel_task(conn.get(), *tokens, task_id, directories);
  };
  core::Json out = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(out));
}

}  // namespace tessara::routes::library
