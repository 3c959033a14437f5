#include "core/runtime.h"
#include "routes/directories/requests.h"
#include "routes/directories/routes.h"
#include "services/library/directory_update.h"

namespace tessara::routes::directories {

boost::asio::awaitable<server::Response> update_directory(std::shared_ptr<server::AppState> state,
                                                          server::Request& req) {
  const auto directory_id = server::path_int<std::int64_t>(req, "directory_id");
  const auto query = server::read_query<LibraryIdQuery>(req);
  const auto body = server::read_json<DirectoryUpdate>(req);
  const db::LibraryHandle library = services::select_library(*state->libraries, query.library_id);

  auto job = [state, library, directory_id, changes = body.changes()] {
    return services::apply_directory_update(*state, *library, directory_id, changes);
  };
  core::Json answer = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(answer));
}

}  // namespace tessara::routes::directories
