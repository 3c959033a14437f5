/*
 * Changes the task queue in bulk and switches its pause flag. The bulk routes each wrap one
 * service call in a small lambda and give it to `count_answer`, which supplies a connection and
 * the caller's visible folders, then reports the number of rows under the key they chose. The
 * pause routes touch no task rows here: they act on the shared queue object inline and answer with
 * the flag.
 */
#include <optional>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/runtime.h"
#include "db/library.h"
#include "routes/library/routes.h"
#include "server/caller_visibility.h"
#include "routes/library/task_visibility.h"
#include "server/request_readers.h"
#include "services/tasks/task_queue_control.h"

namespace tessara::routes::library {
namespace {

struct ClearPendingQuery {
  std::optional<std::string> task_type;

  static constexpr auto schema() {
    return server::record("ClearPendingQuery", server::field("task_type", &ClearPendingQuery::task_type));
  }
};

// The age stays optional so that the handler can tell a missing value from a given one before
// applying the default.
struct ClearCompletedQuery {
  std::optional<std::int64_t> older_than_hours;

  static constexpr auto schema() {
    return server::record("ClearCompletedQuery",
                          server::field("older_than_hours", &ClearCompletedQuery::older_than_hours));
  }
};

// Runs `op` on a connection of the primary library.db on the blocking pool, with the folders whose
// tasks the caller may see (nothing: all), and answers {key: rows changed}.
template <class Op>
boost::asio::awaitable<server::Response> count_answer(const core::AppState& state, const server::Request& req,
                                                      const char* key, Op op) {
  db::LibraryHandle primary = state.libraries->primary();
  // The state is captured by reference, which holds because the handlers await this coroutine
  // directly and keep their shared pointer in their own frame until it ends. Starting it without
  // awaiting would leave the job with a dangling reference. `op` is called through a const lambda,
  // so it must not be mutable.
  auto job = [&state, primary, op = std::move(op), seen = server::CallerVisibility::of(state, req.peer.ip)] {
    // Comes before the connection, as this call takes and gives back one of the primary's own; the
    // job never holds two.
    const auto directories = visible_task_directories(*state.libraries, seen);
    auto conn = primary->pool.get();
    return op(conn.get(), directories);
  };
  const std::int64_t n = co_await core::run_blocking(std::move(job));
  core::Json out = core::Json::object();
  // `key` is a bare pointer read after the suspension, so it must outlive the job; the handlers
  // pass string literals.
  out[key] = n;
  co_return server::json_response(200, core::dump_compact(out));
}

using Directories = std::optional<services::TaskDirectories>;

server::Response paused_answer(bool paused) {
  core::Json out = core::Json::object();
  out["paused"] = paused;
  return server::json_response(200, core::dump_compact(out));
}

}  // namespace

boost::asio::awaitable<server::Response> reset_queue(std::shared_ptr<core::AppState> state, server::Request& req) {
  auto op = [](db::Connection& c, const Directories& d) { return services::reset_queue(c, d); };
  co_return co_await count_answer(*state, req, "deleted", std::move(op));
}

boost::asio::awaitable<server::Response> cancel_pending_tasks(std::shared_ptr<core::AppState> state,
                                                              server::Request& req) {
  auto query = server::read_query<ClearPendingQuery>(req);
  // The task type is moved into the lambda because the work runs on another thread. An empty one
  // is passed on as it is, leaving its meaning to the service.
  auto op = [task_type = std::move(query.task_type)](db::Connection& c, const Directories& d) {
    return services::cancel_pending_tasks(c, task_type, d);
  };
  co_return co_await count_answer(*state, req, "cancelled", std::move(op));
}

boost::asio::awaitable<server::Response> clear_duplicate_tasks(std::shared_ptr<core::AppState> state,
                                                               server::Request& req) {
  auto op = [](db::Connection& c, const Directories& d) { return services::clear_duplicate_tasks(c, d); };
  co_return co_await count_answer(*state, req, "duplicates_removed", std::move(op));
}

boost::asio::awaitable<server::Response> clear_directory_tag_queue(std::shared_ptr<core::AppState> state,
                                                                   server::Request& req) {
  // Parsed before any database work, so a malformed id never reaches the queue.
  const auto directory_id = server::path_int<std::int64_t>(req, "directory_id");
  // A folder the caller may not see has no tasks to clear, as one that does not exist.
  auto op = [directory_id](db::Connection& c, const Directories& d) {
    return services::clear_directory_tag_queue(c, directory_id, d);
  };
  co_return co_await count_answer(*state, req, "cleared", std::move(op));
}

boost::asio::awaitable<server::Response> clear_pending_queue(std::shared_ptr<core::AppState> state,
                                                             server::Request& req) {
  auto op = [](db::Connection& c, const Directories& d) { return services::clear_pending_queue(c, d); };
  co_return co_await count_answer(*state, req, "cleared", std::move(op));
}

boost::asio::awaitable<server::Response> retry_failed_tasks(std::shared_ptr<core::AppState> state,
                                                            server::Request& req) {
  auto op = [](db::Connection& c, const Directories& d) { return services::retry_failed_tasks(c, d); };
  // The answer is kept in a variable so that the wakeup below comes after the rows have changed;
  // woken earlier, workers could look and find nothing to retry. If the count throws, no wakeup is
  // sent.
  server::Response res = co_await count_answer(*state, req, "retried", std::move(op));
  // Also when nothing changed: idle workers look at the queue again at once.
  state->task_queue->task_wakeup->notify_all();
  co_return res;
}

boost::asio::awaitable<server::Response> pause_queue(std::shared_ptr<core::AppState> state, server::Request&) {
  services::pause_queue(*state->task_queue);
  // Reports the state just requested, not a fresh read of the flag, so a resume arriving at the
  // same moment does not alter this answer. Resuming does the same with false.
  co_return paused_answer(true);
}

boost::asio::awaitable<server::Response> resume_queue(std::shared_ptr<core::AppState> state, server::Request&) {
  services::resume_queue(*state->task_queue);
  co_return paused_answer(false);
}

boost::asio::awaitable<server::Response> get_queue_paused(std::shared_ptr<core::AppState> state,
                                                          server::Request&) {
  // Reads the live atomic flag, so the answer holds for the moment of the call.
  co_return paused_answer(state->task_queue->paused->load());
}

boost::asio::awaitable<server::Response> clear_completed_tasks(std::shared_ptr<core::AppState> state,
                                                               server::Request& req) {
  const auto query = server::read_query<ClearCompletedQuery>(req);
  // The default replaces just a missing value: an explicit 0 stays 0 and reaches the service as
  // such.
  const std::int64_t hours = query.older_than_hours.value_or(services::kDefaultClearCompletedHours);
  auto op = [hours](db::Connection& c, const Directories& d) { return services::clear_completed_tasks(c, hours, d); };
  co_return co_await count_answer(*state, req, "cleared", std::move(op));
}

}  // namespace tessara::routes::library
