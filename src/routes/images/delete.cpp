/*
 * Deletes one catalogue item for a caller who may see its directory. The query is decoded with
 * optional ids, required_locator turns them into a definite directory and library pair, and a
 * blocking job then checks visibility and runs the deletion.
 */
#include "routes/images/delete.h"

#include <optional>
#include <string>
#include <utility>

#include "core/runtime.h"
#include "routes/images/single.h"
#include "server/caller_visibility.h"
#include "server/request_readers.h"
#include "services/library/image_deletion.h"

namespace tessara::routes::images {

namespace {

struct DeleteImageQuery {
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
  std::optional<bool> delete_file;

  static constexpr auto schema() {
    return server::record("DeleteImageQuery", server::field("directory_id", &DeleteImageQuery::directory_id),
                          server::field("library_id", &DeleteImageQuery::library_id),
                          server::field("delete_file", &DeleteImageQuery::delete_file));
  }
};

}  // namespace

boost::asio::awaitable<server::Response> delete_image(std::shared_ptr<core::AppState> state, server::Request& req) {
  const auto image_id = server::path_int<std::int64_t>(req, "image_id");
  const auto query = server::read_query<DeleteImageQuery>(req);
  // The pair holds the directory id first and the library id second, while the calls in the job
  // take the library before the directory. Mind the order when changing either.
  const auto locator = required_locator(MediaQuery{query.directory_id, query.library_id, std::nullopt});
  // An absent delete_file is taken as false.
  auto job = [state, image_id, locator, delete_file = query.delete_file.value_or(false),
              seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    // Must precede the deletion, which is given no visibility to check for itself.
    seen.require(*state->libraries, locator.second, locator.first, "Directory not found");
    services::run_image_deletion(*state->libraries, locator.second, locator.first, image_id, delete_file);
  };
  co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, R"({"deleted":true})");
}

}  // namespace tessara::routes::images
