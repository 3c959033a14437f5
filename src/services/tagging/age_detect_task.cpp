/*
 * Runs age detection for one image as a chain of checks, a request and a write. It settles the
 * image's path from the payload or the library database, confirms that the file exists and is not
 * a video, and asks whether the sidecar is running before posting the path to it. The answer is
 * parsed, reduced to the stored values and written to the image's row. File, HTTP and database
 * work goes through the blocking pool with lambdas that own copies of what they need. Conditions
 * that end the task quietly use co_return, while a thrown AppError makes it fail.
 */
#include "services/tagging/age_detect_task.h"

#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "core/app_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/app_state.h"
#include "services/media/media_kinds.h"
#include "services/metadata/text_decode.h"
#include "services/tagging/sidecar_addons.h"
#include "services/tagging/sidecar_request.h"
#include "services/tasks/task_paths.h"
#include "services/tasks/task_payload.h"
#include "services/tasks/task_types.h"

namespace tessara::services {

namespace asio = boost::asio;
using core::AppError;

namespace {

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> answer_int(const core::Json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end()) return std::nullopt;
  // The library stores parsed non-negative integers as unsigned, so this branch takes the usual
  // values. Anything above the signed maximum is refused, since the cast would otherwise turn it
  // negative.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // Floating-point numbers end here too: 31.0 counts as no value, just like a string or null.
  return std::nullopt;
}

}  // namespace

AgeDetectionResult age_result_from_answer(const core::Json& answer) {
  AgeDetectionResult r;
  // An answer that is valid JSON but not an object, such as an array, keeps the default values and
  // is still stored whole below.
  if (answer.is_object()) {
    r.num_faces = answer_int(answer, "num_faces").value_or(0);
    r.min_age = answer_int(answer, "min_age");
    r.max_age = answer_int(answer, "max_age");
    auto ages = answer.find("detected_ages");
    if (ages != answer.end() && ages->is_string()) r.detected_ages = ages->get<std::string>();
  }
  r.age_detection_data = core::dump_compact(answer);
  return r;
}

asio::awaitable<void> age_detect(AppStatePtr state, db::LibraryHandle library, core::Json payload,
                                 std::chrono::milliseconds timeout) {
  const auto image_id = payload_id(payload, "image_id");
  // Without an image id there is no row to update, so this is an error of the task itself and not
  // a skip.
  if (!image_id) throw AppError::internal("Missing image_id in age_detect task");
  const auto directory_id = payload_id(payload, "directory_id");
  std::string path = payload_text(payload, "image_path").value_or("");

  // A path in the payload is used as given; the database is asked only when it is missing or
  // empty.
  if (path.empty() && directory_id) {
    auto lookup = [library, dir = *directory_id, img = *image_id] {
      return lookup_image_file_path(*library, dir, img);
    };
    try {
      path = (co_await core::run_blocking(lookup)).value_or("");
    } catch (const std::exception&) {
      // A failed lookup is treated like an image with no path, so the check below logs it and ends
      // the task.
      path.clear();
    }
  }
  auto readable = [path] {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    return !path.empty() && !ec && std::filesystem::exists(st);
  };
  if (!co_await core::run_blocking(readable)) {
    core::log::warn(kTaskQueueLogTarget, "[TaskQueue] Age detect task for image #{}: file not found at '{}'",
                    *image_id, path);
    co_return;
  }
  if (is_video_file(path)) co_return;

  // Checked before any request is made, so a stopped add-on costs no connection attempt or wait
  // for the timeout.
  if (!sidecar_addon_status(*state, kAgeDetectorAddonId).running) {
    core::log::info(kTaskQueueLogTarget, "[TaskQueue] Skipping age detect for image #{} (age-detector not running)",
                    *image_id);
    co_return;
  }
  const auto base_url = sidecar_addon_base_url(*state, kAgeDetectorAddonId);
  if (!base_url) co_return;

  core::OrderedJson request;
  request["file_path"] = path;
  auto send = [url = sidecar_endpoint(*base_url, "/detect"), body = core::dump_compact(request), timeout] {
    return post_sidecar_json(url, body, timeout);
  };
  const SidecarPost post = co_await core::run_blocking(send);
  // The two errors are kept apart: a request that could not be set up fails the task, while a
  // sidecar that could not be reached is logged and skipped.
  if (post.client_error) throw AppError::internal("HTTP client error: " + *post.client_error);
  if (post.transfer_error) {
    core::log::warn(kTaskQueueLogTarget, "[TaskQueue] Failed to reach age-detector for image #{}: {}", *image_id,
                    *post.transfer_error);
    co_return;
  }
  // An error status is the sidecar's own verdict on this image: retrying would ask again for the
  // same answer, so it is logged and the task ends; a later guardian sweep may queue the image anew.
  if (!is_success_status(post.reply.status)) {
    core::log::warn(kTaskQueueLogTarget, "[TaskQueue] age-detector returned {} for image #{}: {}",
                    core::status_line_text(post.reply.status), *image_id, from_utf8_lossy(post.reply.body));
    co_return;
  }

  core::Json answer;
  try {
    answer = core::Json::parse(post.reply.body);
  } catch (const core::Json::exception& e) {
    // A success status with an unreadable body is a failure, and nothing has been written to the
    // row at this point.
    throw AppError::internal(
        fmt::format("Failed to parse age-detector response for image #{}: {}", *image_id, e.what()));
  }
  const AgeDetectionResult result = age_result_from_answer(answer);
  // Image rows are kept in a database per directory, so without the directory id there is nowhere
  // to store the result.
  if (!directory_id) co_return;
  auto store = [library, dir = *directory_id, img = *image_id, result] {
    write_age_detection_result(*library, dir, img, result);
  };
  co_await core::run_blocking(store);
}

}  // namespace tessara::services
