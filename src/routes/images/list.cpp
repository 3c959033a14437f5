/*
 * Serves the paged image list and the folder view, limited to the directories a caller may see.
 * Both handlers turn the query into a checked request, run a collector as a blocking job with a
 * per-connection visibility function, and shape the page into JSON. The image list first has to
 * obtain a ticket from a shared admission queue; the folder view runs without one. Registration
 * creates that queue unless the options bring one.
 */
#include "routes/images/list.h"

#include "core/json.h"
#include "core/runtime.h"
#include "db/library.h"
#include "db/pool.h"
#include "routes/images/list_query.h"
#include "server/access_scope.h"
#include "server/request_readers.h"
#include "services/image_list/assembly.h"
#include "services/image_list/folders.h"

namespace tessara::routes::images {

namespace il = services::image_list;

namespace {

// The caller's visibility per library: its scope by address and the family lock, read once.
il::VisibilityQuery visibility_for(const core::AppState& state, const boost::asio::ip::address& ip) {
  auto scope = server::access_scope_from_name(server::access_scope_for_ip(ip));
  // Loaded outside the lambda, so one request judges its libraries by the same lock state even if
  // it changes midway.
  bool family_locked = state.family_locked.load();
  return [scope, family_locked](db::Connection& conn) -> il::VisibleDirectories {
    server::DirectoryVisibility v = server::visible_directory_ids(conn, scope, family_locked);
    // nullopt means no restriction, whereas an empty vector means that no directory is visible;
    // the two must stay distinct.
    if (v.unrestricted) return std::nullopt;
    return std::vector<std::int64_t>(v.ids.begin(), v.ids.end());
  };
}

}  // namespace

boost::asio::awaitable<server::Response> list_images(std::shared_ptr<core::AppState> state, server::Request& req,
                                                     std::shared_ptr<core::AdmissionQueue> admission) {
  const auto query = server::read_query<ImageListQuery>(req);
  // Comes before admission, so a refused query takes no place in the queue.
  const ListRequest request = list_request_from_query(query);
  // The ticket lives in the coroutine frame until the reply is built, so the job runs entirely
  // under it.
  std::optional<core::AdmissionQueue::Ticket> ticket = co_await admission->enter();
  if (!ticket) {
    server::Response busy = server::api_error_response(core::AppError::service_unavailable(std::string(kListBusyText)));
    busy.headers.set("Retry-After", std::string(kListRetryAfterSeconds));
    co_return busy;
  }
  const auto ip = req.peer.ip;
  auto job = [state, ip, query, request] {
    // Visibility is worked out when the job runs, after any wait for admission, so it reflects the
    // lock state of that moment.
    return il::collect_image_list(*state->libraries, visibility_for(*state, ip), query.directory_id,
                                  query.library_id, request.filter, request.paging.offset, request.paging.per_page);
  };
  il::ListPage page = co_await core::run_blocking(std::move(job));

  const std::int64_t per_page = request.paging.per_page;
  core::Json reply = core::Json::object();
  reply["images"] = core::Json(std::move(page.items));
  reply["page"] = request.paging.page;
  reply["per_page"] = per_page;
  reply["total"] = page.total;
  // Rounds up: 101 images at 50 a page give (101 + 49) / 50 = 3 pages, and no images give 0. The
  // division relies on the clamp keeping per_page at 1 or more.
  reply["total_pages"] = page.total > 0 ? (page.total + per_page - 1) / per_page : 0;
  co_return server::json_response(200, core::dump_compact(reply));
}

boost::asio::awaitable<server::Response> list_image_folders(std::shared_ptr<core::AppState> state, server::Request& req) {
  const auto query = server::read_query<FolderListQuery>(req);
  const il::FolderListRequest request = folder_request_from_query(query);
  const auto ip = req.peer.ip;
  auto job = [state, ip, request] {
    return il::collect_image_folders(*state->libraries, visibility_for(*state, ip), request);
  };
  il::FolderPage page = co_await core::run_blocking(std::move(job));

  core::Json reply = core::Json::object();
  reply["folders"] = core::Json(std::move(page.folders));
  reply["page"] = request.page;
  reply["per_page"] = request.per_page;
  reply["total"] = page.total;
  co_return server::json_response(200, core::dump_compact(reply));
}

void register_image_list_routes(server::RouteGroup& images, std::shared_ptr<core::AppState> state,
                                ImageListRouteOptions options) {
  auto admission = options.admission;
  if (!admission) {
    const std::size_t pool = db::directory_pool_config().max_size;
    // A pool of 8 lets 7 lists run at once. Sizes 0 and 1 both give 1, which keeps the unsigned
    // subtraction from wrapping and leaves at least one slot.
    admission = std::make_shared<core::AdmissionQueue>(pool > 1 ? pool - 1 : 1, kListWaiting);
  }
  images.get("/", [state, admission](server::Request& req) { return list_images(state, req, admission); });
  images.get("/folders", [state](server::Request& req) { return list_image_folders(state, req); });
}

}  // namespace tessara::routes::images
