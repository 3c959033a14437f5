/*
 * Lists the watch directories the caller may see, optionally narrowed by library and media type.
 * Querying, filtering and sorting all happen in one blocking job, and the handler only wraps the
 * result.
 */
#include "core/runtime.h"
#include "routes/directories/requests.h"
#include "routes/directories/routes.h"
#include "services/library/natural_sort.h"

namespace tessara::routes::directories {

boost::asio::awaitable<server::Response> list_directories(std::shared_ptr<core::AppState> state,
                                                          server::Request& req) {
  const auto query = server::read_query<DirectoryListQuery>(req);
  services::DirectoryFilter filter = visibility_filter(*state, req);
  // Set before the job copies the filter; a later change would not reach it.
  filter.media_type = query.media_type;

  auto job = [state, library_id = query.library_id, filter] {
    std::vector<core::Json> kept;
    for (auto& record : services::query_directories(*state->libraries, library_id))
      if (filter.keeps(record)) kept.push_back(std::move(record));
    // Sorted after filtering, so dropped records cost nothing and the order spans all the records
    // kept.
    services::sort_directories_by_name(kept);
    return kept;
  };
  std::vector<core::Json> records = co_await core::run_blocking(std::move(job));

  core::Json reply = core::Json::object();
  reply["directories"] = core::Json(std::move(records));
  co_return server::json_response(200, core::dump_compact(reply));
}

}  // namespace tessara::routes::directories
