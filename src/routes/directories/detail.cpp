/*
 * Answers with the detail of one directory, provided the caller's visibility filter accepts it.
 * The filter is built from the request first and applied after the blocking load.
 */
#include "core/runtime.h"
#include "routes/directories/requests.h"
#include "routes/directories/routes.h"

namespace tessara::routes::directories {

boost::asio::awaitable<server::Response> get_directory(std::shared_ptr<core::AppState> state, server::Request& req) {
  const auto directory_id = server::path_int<std::int64_t>(req, "directory_id");
  const auto query = server::read_query<LibraryIdQuery>(req);
  const db::LibraryHandle library = services::select_library(*state->libraries, query.library_id);
  const services::DirectoryFilter filter = visibility_filter(*state, req);

  auto job = [library, directory_id] { return services::load_directory_detail(*library, directory_id); };
  // The filter judges the loaded record and not the id, so the load has to come before the check.
  core::Json detail = co_await core::run_blocking(std::move(job));
  // A directory the caller may not see in the list is not shown by id either.
  if (!filter.keeps(detail)) throw core::AppError::not_found("Directory not found");
  co_return server::json_response(200, core::dump_compact(detail));
}

}  // namespace tessara::routes::directories
