/*
 * Runs one queued task: run_task picks the library, finds the handler for the type in a fixed
 * table and awaits it with a TaskCall. A handler reads its arguments from the payload and runs its
 * body, on the blocking pool or, for the two sidecar bodies, by awaiting it directly. An early
 * co_return ends the task without an error, while an exception that leaves the handler is the
 * task's failure. A scan with fast import also queues the task that completes it.
 */
#include "services/tasks/task_dispatch.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/app_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "db/directory_db.h"
#include "db/library.h"
#include "core/app_state.h"
#include "services/tasks/task_enqueue.h"
#include "services/tasks/task_paths.h"
#include "services/tasks/task_payload.h"
#include "services/tasks/task_types.h"

namespace tessara::services {

namespace asio = boost::asio;
using core::AppError;

namespace {

// One task as the handlers see it; lives in run_task's frame while a handler runs.
struct TaskCall {
  AppStatePtr state;
  db::LibraryHandle library;
  std::optional<std::string> library_id;  // the payload's own text, kept for follow-up tasks
  // Payload, bodies and mounts refer to run_task's own parameters, which stay in its coroutine
  // frame until the handler has finished. Jobs sent to the blocking pool therefore capture copies
  // of what they need.
  const core::Json& payload;
  core::CancellationToken token;
  const TaskBodies& bodies;
  const MountRoots& mounts;
};

// Calling an empty std::function would throw std::bad_function_call; testing the slot first gives
// an AppError that names it.
[[noreturn]] void missing_body(std::string_view name) {
  throw AppError::internal(fmt::format("Task body not available: {}", name));
}

// The job owns its path and a copy of the mount roots, so it reads nothing through the caller's
// references while on the pool.
asio::awaitable<bool> folder_reachable(std::string path, const MountRoots& mounts) {
  auto check = [path = std::move(path), mounts] { return path_or_ancestor_exists(path, mounts); };
  co_return co_await core::run_blocking(std::move(check));
}

asio::awaitable<void> handle_scan_directory(TaskCall& call) {
  auto directory_id = payload_id(call.payload, "directory_id");
  if (!directory_id) throw AppError::internal("Missing directory_id");
  auto directory_path = payload_text(call.payload, "directory_path");
  if (!directory_path) throw AppError::internal("Missing directory_path");
  // This test must stay ahead of the body: with the drive away the task ends here without an
  // error, and a scan with clean_deleted does not start on a folder that cannot be reached.
  if (!co_await folder_reachable(*directory_path, call.mounts)) {
    core::log::info(kTaskQueueLogTarget, "[TaskQueue] Skipping scan for directory #{} — drive offline",
                    *directory_id);
    co_return;
  }
  const bool recursive = payload_flag(call.payload, "recursive", true);
  const bool clean_deleted = payload_flag(call.payload, "clean_deleted", false);
  const bool fast_import = payload_flag(call.payload, "fast_import", true);

  if (!call.bodies.run_directory_scan) missing_body("run_directory_scan");
  auto scan = [body = call.bodies.run_directory_scan, state = call.state, library = call.library,
               path = *directory_path, id = *directory_id, recursive, clean_deleted, fast_import] {
    body(state, library, path, id, recursive, clean_deleted, fast_import);
  };
  co_await core::run_blocking(std::move(scan));

  // A directory removed during its scan has nothing left to complete.
  if (fast_import && !call.library->directory_dbs.is_retired(*directory_id)) {
    core::Json follow_up = core::Json::object();
    follow_up["directory_id"] = *directory_id;
    follow_up["directory_path"] = *directory_path;
    // Passed on as the payload gave it, or as null when absent; enqueue_task stores the resolved
    // uuid in its place.
    follow_up["library_id"] = call.library_id ? core::Json(*call.library_id) : core::Json(nullptr);
    // A refusal as a duplicate of a waiting completion for the folder is fine: that one will run.
    auto enqueue = [state = call.state, follow_up = std::move(follow_up)] {
      // No image id is given, so only the folder rule can refuse this task. The returned id is not
      // used, but an exception from the enqueue still fails the scan task, although the scan
      // itself has finished.
      return enqueue_task(*state, kTaskCompleteDirectoryImports, follow_up, 200, std::nullopt);
    };
    co_await core::run_blocking(std::move(enqueue));
  }
}

asio::awaitable<void> handle_verify_files(TaskCall& call) {
  auto directory_id = payload_id(call.payload, "directory_id");
  if (!call.bodies.run_file_verification) missing_body("run_file_verification");
  // The id stays optional here: a payload without one is no error, and the body receives the empty
  // value.
  auto verify = [body = call.bodies.run_file_verification, library = call.library, directory_id] {
    body(directory_id, library);
  };
  co_await core::run_blocking(std::move(verify));
}

// Has no body slot: it checks that both ids are present, writes a log line and succeeds.
asio::awaitable<void> handle_upload(TaskCall& call) {
  auto image_id = payload_id(call.payload, "image_id");
  if (!image_id) throw AppError::internal("Missing image_id in upload task");
  auto directory_id = payload_id(call.payload, "directory_id");
  if (!directory_id) throw AppError::internal("Missing directory_id in upload task");
  core::log::info(kTaskQueueLogTarget, "[TaskQueue] Upload task processed for image #{} in directory #{}", *image_id,
                  *directory_id);
  co_return;
}

asio::awaitable<void> handle_tag(TaskCall& call) {
  auto image_id = payload_id(call.payload, "image_id");
  if (!image_id) throw AppError::internal("Missing image_id in tag task");
  auto directory_id = payload_id(call.payload, "directory_id");
  if (!directory_id) throw AppError::internal("Missing directory_id in tag task");
  if (!call.bodies.tag_image) missing_body("tag_image");
  co_await call.bodies.tag_image(call.state, call.library, *directory_id, *image_id);
}

// Up to two bodies run, in a fixed order. With complete_import and both ids, the hash and
// dimensions are refreshed first, even if no path was found. Metadata extraction then needs an
// image id and a path that exists; without them the task ends without an error.
asio::awaitable<void> handle_extract_metadata(TaskCall& call) {
  auto image_id = payload_id(call.payload, "image_id");
  auto directory_id = payload_id(call.payload, "directory_id");
  std::string image_path = payload_text(call.payload, "image_path").value_or("");
  const bool complete_import = payload_flag(call.payload, "complete_import", false);

  // The database is asked only when the payload has no path and both ids are known; a path in the
  // payload is used as it stands.
  if (image_path.empty() && image_id && directory_id) {
    auto lookup = [library = call.library, dir = *directory_id, img = *image_id] {
      return lookup_image_file_path(*library, dir, img);
    };
    std::optional<std::string> found;
    try {
      found = co_await core::run_blocking(std::move(lookup));
    } catch (const std::exception&) {
      // The task goes on without a path.
    }
    if (found) image_path = std::move(*found);
  }

  if (complete_import && image_id && directory_id) {
    if (!call.bodies.refresh_hash_and_dimensions) missing_body("refresh_hash_and_dimensions");
    auto refresh = [body = call.bodies.refresh_hash_and_dimensions, library = call.library, image_path,
                    dir = *directory_id, img = *image_id] { body(image_path, library, dir, img); };
    co_await core::run_blocking(std::move(refresh));
  }

  if (!image_id || image_path.empty()) co_return;
  auto readable = [image_path] {
    std::error_code ec;
    auto st = std::filesystem::status(image_path, ec);
    // The error_code overload keeps status() from throwing, so a file whose status cannot be read
    // is treated like a missing one and extraction is skipped.
    return !ec && std::filesystem::exists(st);
  };
  if (!co_await core::run_blocking(std::move(readable))) co_return;
  if (!call.bodies.extract_image_metadata) missing_body("extract_image_metadata");
  auto extract = [body = call.bodies.extract_image_metadata, library = call.library, img = *image_id, directory_id,
                  image_path] { body(library, img, directory_id, image_path); };
  co_await core::run_blocking(std::move(extract));
}

asio::awaitable<void> handle_complete_directory_imports(TaskCall& call) {
  auto directory_id = payload_id(call.payload, "directory_id");
  if (!directory_id) throw AppError::internal("Missing directory_id");
  // Unlike in a scan, the path is optional: without it the reachability test is skipped and the
  // body runs.
  if (auto directory_path = payload_text(call.payload, "directory_path")) {
    if (!co_await folder_reachable(*directory_path, call.mounts)) {
      core::log::info(kTaskQueueLogTarget, "[TaskQueue] Skipping complete_imports for directory #{} — drive offline",
                      *directory_id);
      co_return;
    }
  }
  if (!call.bodies.complete_directory_imports) missing_body("complete_directory_imports");
  // The token is copied into the job, which lets the body notice a cancellation while it is
  // running on the pool.
  auto complete = [body = call.bodies.complete_directory_imports, state = call.state, library = call.library,
                   dir = *directory_id, token = call.token] { body(state, library, dir, token); };
  co_await core::run_blocking(std::move(complete));
}

asio::awaitable<void> handle_age_detect(TaskCall& call) {
  if (!call.bodies.age_detect) missing_body("age_detect");
  // The payload goes to the body whole and by value, since the coroutine takes its own core::Json
  // and reads the keys itself.
  co_await call.bodies.age_detect(call.state, call.library, call.payload);
}

using Handler = asio::awaitable<void> (*)(TaskCall&);

// Task types are matched byte for byte.
constexpr std::array<std::pair<std::string_view, Handler>, 7> kHandlers{{
    {kTaskScanDirectory, &handle_scan_directory},
    {kTaskVerifyFiles, &handle_verify_files},
    {kTaskUpload, &handle_upload},
    {kTaskTag, &handle_tag},
    {kTaskExtractMetadata, &handle_extract_metadata},
    {kTaskCompleteDirectoryImports, &handle_complete_directory_imports},
    {kTaskAgeDetect, &handle_age_detect},
}};

// Returns null for a type that is not in the table. A new task type needs a row there and a larger
// array size, or find_handler will not see it.
Handler find_handler(std::string_view task_type) {
  for (const auto& [type, handler] : kHandlers)
    if (type == task_type) return handler;
  return nullptr;
}

}  // namespace

// The parameters are taken by value so that they live in the coroutine frame; TaskCall keeps
// references to three of them while the handler is suspended.
asio::awaitable<void> run_task(AppStatePtr state, std::string task_type, core::Json payload,
                               core::CancellationToken token, TaskBodies bodies, MountRoots mounts) {
  // The library comes first, for every type: a task of an unmounted library fails as such.
  auto library_id = payload_text(payload, "library_id");
  db::LibraryHandle library;
  // An absent id and the primary id both lead to the primary library; another id has to resolve to
  // a mounted library, or require_library throws before the type is even looked at.
  if (library_id && *library_id != db::kPrimaryLibraryId) {
    library = db::require_library(*state->libraries, *library_id);
  } else {
    library = state->libraries->primary();
  }

  Handler handler = find_handler(task_type);
  if (!handler) {
    core::log::warn(kTaskQueueLogTarget, "[TaskQueue] Unknown task type: {}", task_type);
    co_return;
  }
  // State, library_id and token are moved from here, so code that still needs them has to come
  // before this line.
  TaskCall call{std::move(state), std::move(library), std::move(library_id), payload, std::move(token), bodies, mounts};
  co_await handler(call);
}

// A plain call, not a coroutine: GCC 12 cannot build the default mount roots inside a coroutine
// frame.
asio::awaitable<void> run_task(AppStatePtr state, std::string task_type, core::Json payload,
                               core::CancellationToken token) {
  return run_task(std::move(state), std::move(task_type), std::move(payload), std::move(token),
                  registered_task_bodies(), MountRoots{});
}

}  // namespace tessara::services
