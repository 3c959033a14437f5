/*
 * Reads and writes the ComfyUI settings of one directory. Both handlers parse the request, select
 * the library and wait for the visibility check before a blocking job touches the directory. The
 * job's JSON answer is sent back unchanged.
 */
#include "core/runtime.h"
#include "routes/directories/folder_requests.h"
#include "routes/directories/folder_routes.h"
#include "routes/directories/requests.h"
#include "routes/directories/routes.h"
#include "services/library/comfyui_nodes.h"

namespace tessara::routes::directories {

boost::asio::awaitable<server::Response> get_comfyui_nodes(std::shared_ptr<core::AppState> state,
                                                           server::Request& req) {
  const auto directory_id = server::path_int<std::int64_t>(req, "directory_id");
  const auto query = server::read_query<LibraryIdQuery>(req);
  const db::LibraryHandle library = services::select_library(*state->libraries, query.library_id);
  // Has to finish before the job is started, since collect_comfyui_prompt_nodes is told nothing
  // about the caller.
  co_await require_visible_directory(*state, req, library, directory_id);

  // The captured handle gives the job its own hold on the library while it runs.
  auto job = [library, directory_id] { return services::collect_comfyui_prompt_nodes(*library, directory_id); };
  core::Json answer = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(answer));
}

boost::asio::awaitable<server::Response> update_comfyui_config(std::shared_ptr<core::AppState> state,
                                                               server::Request& req) {
  const auto directory_id = server::path_int<std::int64_t>(req, "directory_id");
  const auto query = server::read_query<LibraryIdQuery>(req);
  const auto body = server::read_json<ComfyUIConfigUpdate>(req);
  // The format is checked before the library is selected, so a refused value leaves the stored
  // settings untouched.
  services::check_metadata_format(body.metadata_format);
  const db::LibraryHandle library = services::select_library(*state->libraries, query.library_id);
  co_await require_visible_directory(*state, req, library, directory_id);

  // update() makes a separate service record, so the job does not refer to the parsed body.
  auto job = [library, directory_id, update = body.update()] {
    return services::write_comfyui_config(*library, directory_id, update);
  };
  core::Json answer = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(answer));
}

}  // namespace tessara::routes::directories
