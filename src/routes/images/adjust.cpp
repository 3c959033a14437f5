/*
 * Applies brightness, contrast and gamma to an image file on request. The handler reads the path,
 * query and body, validates the three values and packs the caller's visibility into the query for
 * the service. The job then runs through the decode limiter, not as a plain blocking job, and its
 * result is the body of the 200 answer.
 */
#include "routes/images/adjust.h"

#include <cstdint>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/runtime.h"
#include "routes/images/adjust_query.h"
#include "server/caller_visibility.h"
#include "server/request_readers.h"
#include "services/media/decode_limiter.h"
#include "services/media/image_adjust_job.h"

namespace tessara::routes::images {

namespace {

// The three adjustments default to 0, so a client can send just the ones it changes.
// expected_file_hash has no default and must be sent; it is handed to the job as received.
struct ApplyAdjustmentRequest {
  std::int32_t brightness = 0;
  std::int32_t contrast = 0;
  std::int32_t gamma = 0;
  std::string expected_file_hash;

  static constexpr auto schema() {
    return server::record("ApplyAdjustmentRequest",
                          server::field_or_default("brightness", &ApplyAdjustmentRequest::brightness),
                          server::field_or_default("contrast", &ApplyAdjustmentRequest::contrast),
                          server::field_or_default("gamma", &ApplyAdjustmentRequest::gamma),
                          server::field("expected_file_hash", &ApplyAdjustmentRequest::expected_file_hash));
  }
};

}  // namespace

boost::asio::awaitable<server::Response> adjust_image(std::shared_ptr<core::AppState> state, server::Request& req) {
  const auto image_id = server::path_int<std::int64_t>(req, "image_id");
  const auto q = server::read_query<AdjustmentQueryFields>(req);
  const auto body = server::read_json<ApplyAdjustmentRequest>(req);
  const services::ImageAdjustmentRequest values{body.brightness, body.contrast, body.gamma};
  // Values are checked before the job is handed to the limiter, so a bad request takes none of the
  // decoding capacity.
  if (auto err = services::validate_adjustment(values)) throw *err;
  services::AdjustmentQuery query{q.directory_id, q.library_id,
                                  server::CallerVisibility::of(*state, req.peer.ip).predicate()};
  // The result is turned into text inside the job, which leaves the coroutine with a finished
  // string to send.
  auto job = [state, query, image_id, values, expected = body.expected_file_hash] {
    return core::dump_compact(services::run_image_adjustment(*state->libraries, query, image_id, values, expected));
  };
  std::string reply = co_await services::request_decode_limiter().run(std::move(job));
  co_return server::json_response(200, std::move(reply));
}

}  // namespace tessara::routes::images
