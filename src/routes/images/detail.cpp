/*
 * Answers with one image's detail as JSON. The handler decodes the path id and the optional query
 * ids; the blocking job both looks up the detail and serialises it, so the coroutine is left with
 * finished text to wrap in a response.
 */
#include "routes/images/detail.h"

#include <utility>

#include "core/json.h"
#include "core/runtime.h"
#include "routes/images/single.h"
#include "server/caller_visibility.h"
#include "services/library/image_detail.h"

namespace tessara::routes::images {

boost::asio::awaitable<server::Response> get_image_detail(std::shared_ptr<core::AppState> state,
                                                          server::Request& req) {
  const auto image_id = server::path_int<std::int64_t>(req, "image_id");
  // Both ids are optional here and a given file_hash is not compared: the detail has no version.
  const auto query = server::read_query<MediaQuery>(req);
  auto job = [state, image_id, directory_id = query.directory_id, library_id = query.library_id,
              seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    // The predicate goes into the lookup itself, because the request may name no directory that
    // could be checked beforehand.
    return core::dump_compact(
        services::image_detail(*state->libraries, image_id, directory_id, library_id, seen.predicate()));
  };
  std::string body = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, std::move(body));
}

}  // namespace tessara::routes::images
