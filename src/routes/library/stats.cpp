/*
 * Answers the two counting routes of the primary library. Both take the library handle first, run
 * the query through run_blocking so that the io thread is not held up, and turn the result into a
 * compact JSON reply.
 */
#include "core/json.h"
#include "core/runtime.h"
#include "db/library.h"
#include "routes/library/routes.h"
#include "services/library/library_stats.h"

namespace tessara::routes::library {

boost::asio::awaitable<server::Response> library_stats(std::shared_ptr<core::AppState> state, server::Request&) {
  db::LibraryHandle primary = state->libraries->primary();
  // The job owns a copy of the handle and touches neither state nor request while it runs.
  auto job = [primary] { return services::library_stats(*primary); };
  core::Json stats = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(stats));
}

boost::asio::awaitable<server::Response> get_untagged_count(std::shared_ptr<core::AppState> state,
                                                            server::Request&) {
  db::LibraryHandle primary = state->libraries->primary();
  auto job = [primary] { return services::untagged_image_count(*primary); };
  const std::int64_t n = co_await core::run_blocking(std::move(job));
  core::Json out = core::Json::object();
  out["untagged_count"] = n;
  co_return server::json_response(200, core::dump_compact(out));
}

}  // namespace tessara::routes::library
