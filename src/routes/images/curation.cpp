/*
 * Moves an image's files into the curation dumpster and back, as thin coroutines around two
 * library services. Both read the image id from the path and its location from the JSON body, take
 * the caller's visibility from the peer address and run the service as a blocking job. They apply
 * that visibility differently: discard passes it into the service, while restore checks the
 * directory before calling its service.
 */
#include "routes/images/curation.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/runtime.h"
#include "server/access_scope.h"
#include "server/caller_visibility.h"
#include "server/request_readers.h"
#include "services/library/curation.h"

namespace tessara::routes::images {

namespace {

struct DiscardRequest {
  std::int64_t directory_id = 0;
  std::optional<std::string> library_id;
  // Passed on as given, absent included; the service receives it together with the loopback flag
  // and the caller's visible directories.
  std::optional<std::string> dumpster_path;

  static constexpr auto schema() {
    return server::record("DiscardRequest", server::field("directory_id", &DiscardRequest::directory_id),
                          server::field("library_id", &DiscardRequest::library_id),
                          server::field("dumpster_path", &DiscardRequest::dumpster_path));
  }
};

struct RestoreRequest {
  std::int64_t directory_id = 0;
  std::optional<std::string> library_id;

  static constexpr auto schema() {
    return server::record("RestoreRequest", server::field("directory_id", &RestoreRequest::directory_id),
                          server::field("library_id", &RestoreRequest::library_id));
  }
};

}  // namespace

boost::asio::awaitable<server::Response> discard_image(std::shared_ptr<core::AppState> state, server::Request& req) {
  const auto image_id = server::path_int<std::int64_t>(req, "image_id");
  auto body = server::read_json<DiscardRequest>(req);
  // Worked out before the job is built and captured as a plain bool, so the job does not need the
  // request.
  const bool loopback = server::access_scope_for_ip(req.peer.ip) == server::kScopeLocalhost;
  // Nor may the dumpster lie in a folder the caller may not see.
  auto job = [state, image_id, body, loopback, seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    // Visibility goes in twice: as a predicate, and as a callback that lists the visible directory
    // ids on a connection the service supplies.
    return services::run_curation_discard(
        *state, image_id, body.directory_id, body.library_id, body.dumpster_path, loopback, seen.predicate(),
        [seen](db::Connection& conn) { return seen.directory_ids(conn); });
  };
  const std::int64_t moved = co_await core::run_blocking(std::move(job));
  co_return server::json_response(
      200, core::dump_compact(core::Json{{"discarded", true}, {"image_id", image_id}, {"moved_files", moved}}));
}

boost::asio::awaitable<server::Response> restore_image(std::shared_ptr<core::AppState> state, server::Request& req) {
  const auto image_id = server::path_int<std::int64_t>(req, "image_id");
  auto body = server::read_json<RestoreRequest>(req);
  auto job = [state, image_id, body, seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    // Has to come before the restore, because the service call below gets no visibility argument
    // of its own.
    seen.require(*state->libraries, body.library_id, body.directory_id, "Directory not found");
    return services::run_curation_restore(*state, image_id, body.directory_id, body.library_id);
  };
  const std::int64_t restored = co_await core::run_blocking(std::move(job));
  co_return server::json_response(
      200, core::dump_compact(core::Json{{"image_id", image_id}, {"restored", true}, {"restored_files", restored}}));
}

}  // namespace tessara::routes::images
