#include <optional>
#include <string>

#include "core/json.h"
#include "core/runtime.h"
#include "db/library.h"
#include "routes/library/routes.h"
#include "server/request_readers.h"
#include "services/tasks/task_overview.h"
#include "services/tasks/task_queue_control.h"

namespace tessara::routes::library {
namespace {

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

boost::asio::awaitable<server::Response> list_tasks(std::shared_ptr<core::AppState> state, server::Request& req) {
  const auto query = server::read_query<TaskListQuery>(req);
  services::TaskListFilter filter{query.status, query.task_type, query.limit, query.offset};
  db::LibraryHandle primary = state->libraries->primary();
  auto job = [primary, filter] {
    auto conn = primary->pool.get();
    return services::list_tasks(conn.get(), filter);
  };
  core::Json out = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(out));
}

boost::asio::awaitable<server::Response> get_queue_status(std::shared_ptr<core::AppState> state, server::Request&) {
  db::LibraryHandle primary = state->libraries->primary();
  auto job = [primary] {
    auto conn = primary->pool.get();
    return services::queue_status(conn.get());
  };
  core::Json out = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(out));
}

boost::asio::awaitable<server::Response> cancel_task(std::shared_ptr<core::AppState> state, server::Request& req) {
  const auto task_id = server::path_int<std::int64_t>(req, "task_id");
  db::LibraryHandle primary = state->libraries->primary();
  std::shared_ptr<services::TaskCancelTokens> tokens = state->task_queue->task_cancel_tokens;
  auto job = [primary, tokens, task_id] {
    auto conn = primary->pool.get();
    return services::cancel_task(conn.get(), *tokens, task_id);
  };
  core::Json out = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(out));
}

}  // namespace tessara::routes::library
