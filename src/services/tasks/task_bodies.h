#pragma once
// The task bodies the dispatcher calls, one slot each. The dispatcher reads and types the payload
// and then calls the slot; a slot that is still empty fails its task with
// "Internal error: Task body not available: {name}", so no task is recorded as done without its
// work. Plugging a body in is one line in task_bodies.cpp.
//
// Blocking bodies run on the blocking pool; the two that talk to add-on sidecars are coroutines.
// Every body reports failure by throwing AppError.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "core/sync.h"
#include "db/library.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::services {

using AppStatePtr = std::shared_ptr<core::AppState>;

struct TaskBodies {
  // scan_directory (blocking): state, library, directory path, directory id, recursive,
  // clean_deleted, fast_import.
  std::function<void(const AppStatePtr&, const db::LibraryHandle&, const std::string&, std::int64_t, bool, bool, bool)>
      run_directory_scan;
  // verify_files (blocking): the optional directory id, library.
  std::function<void(std::optional<std::int64_t>, const db::LibraryHandle&)> run_file_verification;
  // tag (async): state, library, directory id, image id.
  std::function<boost::asio::awaitable<void>(AppStatePtr, db::LibraryHandle, std::int64_t, std::int64_t)> tag_image;
  // extract_metadata with complete_import (blocking): image path (may be empty), library,
  // directory id, image id.
  std::function<void(const std::string&, const db::LibraryHandle&, std::int64_t, std::int64_t)>
      refresh_hash_and_dimensions;
  // extract_metadata (blocking): library, image id, optional directory id, image path.
  std::function<void(const db::LibraryHandle&, std::int64_t, std::optional<std::int64_t>, const std::string&)>
      extract_image_metadata;
  // complete_directory_imports (blocking): state, library, directory id, the task's cancellation
  // token (tested between items).
  std::function<void(const AppStatePtr&, const db::LibraryHandle&, std::int64_t, core::CancellationToken)>
      complete_directory_imports;
  // age_detect (async): state, library, the whole payload.
  std::function<boost::asio::awaitable<void>(AppStatePtr, db::LibraryHandle, core::Json)> age_detect;
};

// The bodies of the running program.
const TaskBodies& registered_task_bodies();

}  // namespace tessara::services
