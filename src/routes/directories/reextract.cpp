/*
 * Queues a new metadata extraction for one directory and answers with the JSON the service
 * returns. The visibility check throws before the job is built, so nothing is queued for a
 * directory the caller may not see. The queueing itself runs as a blocking job, off the coroutine.
 */
#include "core/runtime.h"
#include "routes/directories/folder_routes.h"
#include "routes/directories/requests.h"
#include "routes/directories/routes.h"
#include "services/library/metadata_reextraction.h"

namespace tessara::routes::directories {

boost::asio::awaitable<server::Response> reextract_directory_metadata(std::shared_ptr<core::AppState> state,
                                                                      server::Request& req) {
  const auto directory_id = server::path_int<std::int64_t>(req, "directory_id");
  const auto query = server::read_query<LibraryIdQuery>(req);
  const db::LibraryHandle library = services::select_library(*state->libraries, query.library_id);
  co_await require_visible_directory(*state, req, library, directory_id);

  auto job = [state, library, directory_id] {
    return services::queue_metadata_reextraction(library, *state, directory_id);
  };
  core::Json answer = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(answer));
}

}  // namespace tessara::routes::directories
