/*
 * Runs library upkeep on request: marking and importing single files, verifying files, cleaning
 * references, rebuilding thumbnails and queueing tagging or age detection. A handler reads its
 * input, works out from the peer address what the caller may see, and hands both to a service,
 * mostly inside a job on `core::run_blocking`. The visibility object is built before the job
 * starts and moves into it, so the request is not touched from the other thread. Results come back
 * as plain values and become JSON in the coroutine.
 */
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/app_error.h"
#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "db/directory_db.h"
#include "db/library.h"
#include "routes/library/routes.h"
#include "server/caller_visibility.h"
#include "server/request_readers.h"
#include "services/library/maintenance_jobs.h"
#include "services/library/missing_files.h"
#include "services/media/decode_limiter.h"
#include "services/tasks/tagging_jobs.h"

namespace tessara::routes::library {
namespace {

constexpr std::string_view kLogTarget = "tessara_lib::routes::library";

struct FileMissingRequest {
  std::string file_path;

  static constexpr auto schema() {
    return server::record("FileMissingRequest", server::field("file_path", &FileMissingRequest::file_path));
  }
};

// `watch_directory_id` is optional here although the import needs it, so its absence passes the
// parser and gets the handler's own bad request message.
struct ImportFileRequest {
  std::string file_path;
  std::optional<std::int64_t> watch_directory_id;

  static constexpr auto schema() {
    return server::record("ImportFileRequest", server::field("file_path", &ImportFileRequest::file_path),
                          server::field("watch_directory_id", &ImportFileRequest::watch_directory_id));
  }
};

// Shared by the thumbnail and the tagging routes. Without `directory_id` the services get an empty
// optional, so the run is not narrowed to one directory.
struct MaintenanceDirectoryQuery {
  std::optional<std::int64_t> directory_id;

  static constexpr auto schema() {
    return server::record("MaintenanceDirectoryQuery",
                          server::field("directory_id", &MaintenanceDirectoryQuery::directory_id));
  }
};

server::Response json_answer(const core::Json& out) { return server::json_response(200, core::dump_compact(out)); }

// Keeps the key in the answer with a null when there is no value, so clients see the same set of
// keys either way. Works for any type that can be tested and dereferenced.
core::Json optional_json(const auto& value) { return value ? core::Json(*value) : core::Json(nullptr); }

}  // namespace

boost::asio::awaitable<server::Response> mark_file_missing(std::shared_ptr<core::AppState> state,
                                                           server::Request& req) {
  auto body = server::read_json<FileMissingRequest>(req);
  // The handle is copied into the job, so the work stays on this library object even if the
  // registry changes meanwhile.
  db::LibraryHandle primary = state->libraries->primary();
  // A file in a folder the caller may not see is not found in any directory.
  auto job = [primary, path = std::move(body.file_path), seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    return services::mark_file_missing(*primary, path, seen.predicate());
  };
  const bool marked = co_await core::run_blocking(std::move(job));
  core::Json out = core::Json::object();
  out["marked_missing"] = marked;
  // A miss is still a 200 answer: `marked_missing` is false and the message is added. On success
  // the message key is left out.
  if (!marked) out["message"] = "File not found in any directory";
  co_return json_answer(out);
}

boost::asio::awaitable<server::Response> import_single_file(std::shared_ptr<core::AppState> state,
                                                            server::Request& req) {
  auto body = server::read_json<ImportFileRequest>(req);
  // Checked before the job is built, so a request without a directory costs no blocking work, and
  // the dereference below always has a value.
  if (!body.watch_directory_id) throw core::AppError::bad_request("watch_directory_id required");
  const std::int64_t directory_id = *body.watch_directory_id;
  db::LibraryHandle primary = state->libraries->primary();
  // A folder the caller may not see answers as one that does not exist.
  auto job = [state, primary, directory_id, path = std::move(body.file_path),
              seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    // Must come before the import: it throws for a folder the caller may not see, so no file is
    // taken in on that caller's behalf.
    seen.require(*primary, directory_id, "Directory not found");
    services::ImportOutcome outcome =
        services::import_watched_file(*state, *primary, path, directory_id, {}, seen.predicate());
    // A path another directory already holds (a moved file) is answered with that directory, whose
    // ids the item has; one the caller may not see is not named.
    if (outcome.directory_id && *outcome.directory_id != directory_id && !seen.sees(*primary, *outcome.directory_id)) {
      // With directory 7 requested, an outcome of directory 12 and image 340, and 12 hidden from
      // the caller, the answer carries directory 7 and a null image id. If 12 is visible, both ids
      // go out as they are.
      outcome.directory_id = directory_id;
      outcome.image_id.reset();
    }
    return outcome;
  };
  const services::ImportOutcome outcome = co_await core::run_blocking(std::move(job));
  core::Json out = core::Json::object();
  // An outcome without a directory falls back to the requested one, so this key is never null,
  // unlike the three below it.
  out["directory_id"] = outcome.directory_id.value_or(directory_id);
  out["filename"] = optional_json(outcome.filename);
  out["image_id"] = optional_json(outcome.image_id);
  out["message"] = optional_json(outcome.message);
  out["status"] = std::string(services::import_status_text(outcome.status));
  co_return json_answer(out);
}

boost::asio::awaitable<server::Response> queue_file_verification(std::shared_ptr<core::AppState> state,
                                                                 server::Request& req) {
  // Only the folders the caller may see.
  auto job = [state, seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    return services::queue_file_verification(*state, seen.predicate());
  };
  const std::optional<std::int64_t> task_id = co_await core::run_blocking(std::move(job));
  core::Json out = core::Json::object();
  out["message"] = "File verification queued";
  // Null when the service returned no task id; the message is the same in both cases.
  out["task_id"] = optional_json(task_id);
  co_return json_answer(out);
}

boost::asio::awaitable<server::Response> clean_missing_references(std::shared_ptr<core::AppState> state,
                                                                  server::Request& req) {
  db::LibraryHandle primary = state->libraries->primary();
  // Only the folders the caller may see.
  auto job = [primary, seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    std::int64_t removed = 0;
    // The empty optional asks for no particular directory, so the predicate is what narrows the
    // list. The list is obtained outside the try: if that fails, the whole request fails.
    for (const std::int64_t id : services::job_directory_ids(*primary, std::nullopt, seen.predicate())) {
      // Caught per directory so that one failure does not stop the rest. If three directories give
      // 3, an exception and 2, the answer says 5 and the failed one appears just in the log.
      try {
        removed += services::clean_missing_files(*primary, id);
      } catch (const std::exception& e) {
        core::log::error(kLogTarget, "[Maintenance] Clean failed for dir {}: {}", id, e.what());
      }
    }
    return removed;
  };
  const std::int64_t removed = co_await core::run_blocking(std::move(job));
  core::Json out = core::Json::object();
  out["message"] = fmt::format("Removed {} missing file references", removed);
  out["removed"] = removed;
  co_return json_answer(out);
}

boost::asio::awaitable<server::Response> regenerate_missing_thumbnails(std::shared_ptr<core::AppState> state,
                                                                       server::Request& req) {
  const auto query = server::read_query<MaintenanceDirectoryQuery>(req);
  // Folders the caller may not see are left out; one named answers as one that does not exist.
  const services::ThumbnailRegeneration counts = co_await services::regenerate_missing_thumbnails(
      state->libraries->primary(), query.directory_id, services::request_decode_limiter(),
      server::CallerVisibility::of(*state, req.peer.ip).predicate());
  core::Json out = core::Json::object();
  out["failed"] = counts.failed;
  out["missing"] = counts.missing;
  out["regenerated"] = counts.regenerated;
  co_return json_answer(out);
}

boost::asio::awaitable<server::Response> tag_untagged_images(std::shared_ptr<core::AppState> state,
                                                             server::Request& req) {
  const auto query = server::read_query<MaintenanceDirectoryQuery>(req);
  // Folders the caller may not see are left out; one named answers as one that does not exist.
  auto job = [state, directory_id = query.directory_id, seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    // The predicate is taken from the `seen` captured by the job, which therefore exists for the
    // whole call.
    return services::queue_untagged_images(*state, directory_id, seen.predicate());
  };
  const std::int64_t queued = co_await core::run_blocking(std::move(job));
  core::Json out = core::Json::object();
  out["queued"] = queued;
  co_return json_answer(out);
}

boost::asio::awaitable<server::Response> queue_age_detection(std::shared_ptr<core::AppState> state,
                                                             server::Request& req) {
  // Only the folders the caller may see.
  auto job = [state, seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    return services::queue_age_detection(*state, seen.predicate());
  };
  const std::int64_t queued = co_await core::run_blocking(std::move(job));
  core::Json out = core::Json::object();
  out["queued"] = queued;
  co_return json_answer(out);
}

}  // namespace tessara::routes::library
