/*
 * Queues a scan of one directory and answers with the id of its task. The reply goes out once the
 * queueing job has returned and does not wait for the scan. Options, library and visibility are
 * settled first, so a malformed body or a hidden directory queues nothing.
 */
#include "core/runtime.h"
#include "routes/directories/requests.h"
#include "routes/directories/routes.h"

namespace tessara::routes::directories {

boost::asio::awaitable<server::Response> scan_directory_now(std::shared_ptr<core::AppState> state,
                                                            server::Request& req) {
  const auto directory_id = server::path_int<std::int64_t>(req, "directory_id");
  const auto query = server::read_query<LibraryIdQuery>(req);
  // The body is optional: without a Content-Type there is none; with one it must be the record.
  const ScanOptions options = req.header("Content-Type") ? server::read_json<ScanOptions>(req) : ScanOptions{};
  const db::LibraryHandle library = services::select_library(*state->libraries, query.library_id);
  co_await require_visible_directory(*state, req, library, directory_id);

  auto job = [state, library, directory_id, clean_deleted = options.clean_deleted] {
    return services::queue_directory_scan(*state, *library, directory_id, clean_deleted);
  };
  std::optional<std::int64_t> task_id = co_await core::run_blocking(std::move(job));

  core::Json reply = core::Json::object();
  reply["message"] = "Scan queued";
  // The service may return no id. The member is then sent as null and not left out, so clients
  // find the same keys in both cases.
  reply["task_id"] = task_id ? core::Json(*task_id) : core::Json(nullptr);
  co_return server::json_response(200, core::dump_compact(reply));
}

}  // namespace tessara::routes::directories
