/*
 * Turns the JSON body of a batch request into one service call and answers 200 with counts. The
 * handlers follow one path: decode the body, count what was asked for, pack the locators, the bare
 * ids and the caller's visibility into a job, await it through core::run_blocking and build the
 * reply. The count has to come first, because building the job moves the id list out of the body.
 * Retagging, age detection and metadata extraction share one handler and differ by task name and
 * reply shape.
 */
#include "routes/images/batch.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/runtime.h"
#include "server/caller_visibility.h"
#include "server/request_readers.h"
#include "services/library/batch_deletion.h"
#include "services/library/batch_move.h"
#include "services/library/batch_reprocess.h"

namespace tessara::routes::images {

namespace {

// One element of a request's items list. It names the directory next to the image, and the library
// where given, while the plain image_ids carry no location.
struct BatchLocator {
  std::int64_t image_id = 0;
  std::int64_t directory_id = 0;
  std::optional<std::string> library_id;

  static constexpr auto schema() {
    // The strings tie JSON keys to members, so renaming a member leaves the request format alone.
    return server::record("ImageLocator", server::field("image_id", &BatchLocator::image_id),
                          server::field("directory_id", &BatchLocator::directory_id),
                          server::field("library_id", &BatchLocator::library_id));
  }
};

// An absent list and an empty one both come out as an empty vector, so the services get the same
// argument either way. Order and duplicates are kept.
std::vector<services::BatchItemLocator> locators(const std::optional<std::vector<BatchLocator>>& items) {
  std::vector<services::BatchItemLocator> out;
  if (items) {
    for (const auto& i : *items) out.push_back({i.image_id, i.directory_id, i.library_id});
  }
  return out;
}

// Counts entries as sent, before anything is looked up: image_ids {4, 4, 7} with two items give 5,
// and a missing items list adds 0.
std::int64_t total_requested(const std::vector<std::int64_t>& ids, const std::optional<std::vector<BatchLocator>>& items) {
  return static_cast<std::int64_t>(ids.size() + (items ? items->size() : 0));
}

struct BatchMoveRequest {
  std::vector<std::int64_t> image_ids;
  std::int64_t target_directory_id = 0;
  std::optional<std::vector<BatchLocator>> items;

  static constexpr auto schema() {
    return server::record("BatchMoveRequest", server::field("image_ids", &BatchMoveRequest::image_ids),
                          server::field("target_directory_id", &BatchMoveRequest::target_directory_id),
                          server::field("items", &BatchMoveRequest::items));
  }
};

struct BatchDeleteRequest {
  std::vector<std::int64_t> image_ids;
  // Absent counts as false in batch_delete_images, so a client has to ask for file deletion
  // explicitly.
  std::optional<bool> delete_files;
  std::optional<std::vector<BatchLocator>> items;

  static constexpr auto schema() {
    return server::record("BatchDeleteRequest", server::field("image_ids", &BatchDeleteRequest::image_ids),
                          server::field("delete_files", &BatchDeleteRequest::delete_files),
                          server::field("items", &BatchDeleteRequest::items));
  }
};

struct BatchTaskRequest {
  std::vector<std::int64_t> image_ids;
  std::optional<std::vector<BatchLocator>> items;

  static constexpr auto schema() {
    return server::record("BatchTaskRequest", server::field("image_ids", &BatchTaskRequest::image_ids),
                          server::field("items", &BatchTaskRequest::items));
  }
};

boost::asio::awaitable<server::Response> batch_move_images(std::shared_ptr<core::AppState> state,
                                                           server::Request& req) {
  auto body = server::read_json<BatchMoveRequest>(req);
  const auto total = total_requested(body.image_ids, body.items);
  // The job owns its data and needs nothing from req once it runs: the locators are built from
  // body.items, the ids are moved, and the visibility is taken here from the peer address. Its
  // predicate goes along so that the service can apply it to the items.
  auto job = [state, items = locators(body.items), ids = std::move(body.image_ids), target = body.target_directory_id,
              seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    return services::run_batch_move(*state->libraries, items, ids, target, seen.predicate());
  };
  auto out = co_await core::run_blocking(std::move(job));
  // out.errors travels beside the count under status 200, so a client has to read the body to
  // learn of it.
  co_return server::json_response(
      200, core::dump_compact(core::Json{{"errors", out.errors}, {"moved", out.counted}, {"total_requested", total}}));
}

boost::asio::awaitable<server::Response> batch_delete_images(std::shared_ptr<core::AppState> state,
                                                             server::Request& req) {
  auto body = server::read_json<BatchDeleteRequest>(req);
  const auto total = total_requested(body.image_ids, body.items);
  auto job = [state, items = locators(body.items), ids = std::move(body.image_ids),
              delete_files = body.delete_files.value_or(false), seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    return services::run_batch_deletion(*state->libraries, items, ids, delete_files, seen.predicate());
  };
  auto out = co_await core::run_blocking(std::move(job));
  co_return server::json_response(
      200, core::dump_compact(core::Json{{"deleted", out.counted}, {"errors", out.errors}, {"total_requested", total}}));
}

// task_type is a view that the job carries across the suspension, so callers must pass text that
// outlives the coroutine; the registrations below use string literals.
boost::asio::awaitable<server::Response> batch_queue_images(std::shared_ptr<core::AppState> state,
                                                            server::Request& req, std::string_view task_type,
                                                            bool with_success) {
  auto body = server::read_json<BatchTaskRequest>(req);
  const auto total = total_requested(body.image_ids, body.items);
  auto job = [state, items = locators(body.items), ids = std::move(body.image_ids), task_type,
              seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    return services::queue_image_tasks(*state, items, ids, task_type, seen.predicate());
  };
  auto out = co_await core::run_blocking(std::move(job));
  core::Json reply{{"errors", out.errors}, {"queued", out.counted}, {"total_requested", total}};
  // Added without looking at out.errors, so it does not mean that the whole batch was queued.
  if (with_success) reply["success"] = true;
  co_return server::json_response(200, core::dump_compact(reply));
}

}  // namespace

void register_batch_routes(server::RouteGroup& images, std::shared_ptr<core::AppState> state) {
  images.post("/batch/move", [state](server::Request& req) { return batch_move_images(state, req); });
  images.post("/batch/delete", [state](server::Request& req) { return batch_delete_images(state, req); });
  // The route says retag, but the task name handed to the queue is tag.
  images.post("/batch/retag", [state](server::Request& req) { return batch_queue_images(state, req, "tag", true); });
  images.post("/batch/age-detect",
              [state](server::Request& req) { return batch_queue_images(state, req, "age_detect", true); });
  // Passes false, so this reply has no success key, unlike the two above.
  images.post("/batch/extract-metadata",
              [state](server::Request& req) { return batch_queue_images(state, req, "extract_metadata", false); });
}

}  // namespace tessara::routes::images
