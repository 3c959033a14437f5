/*
 * Turns one request into a folder on disk and a row in watch_directories. prepare_folder makes the
 * folder and looks up its path; the optional id it returns picks the branch. Without an id the
 * folder is registered through add_watch_directory, with one refresh_folder queues a scan and
 * renews the watch. File and database work of these two helpers runs through run_blocking, and
 * both branches end in the same reply, so a repeated request finds the earlier row.
 */
#include "routes/create/output_directory.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/app_error.h"
#include "core/json.h"
#include "core/runtime.h"
#include "db/library.h"
#include "routes/create/request_body.h"
#include "server/middleware/auth.h"
#include "server/router.h"
#include "core/app_state.h"
#include "services/desktop/asset_scope.h"
#include "services/library/watch_directories.h"
#include "services/tasks/task_enqueue.h"
#include "services/watcher/directory_watcher.h"

namespace tessara::routes::create {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidDirectoryRequest = "Invalid directory request";

// The folder and what library.db says of it.
struct CreatedFolder {
  std::string path;
  std::optional<std::int64_t> id;  // registered before, with the expected settings
};

// Blocking: makes the folder and reads its registration.
CreatedFolder prepare_folder(const db::LibraryContext& library) {
  std::error_code ec;
  // canonical fails on a root that does not exist, so a missing library root is an error and is
  // not created. It also resolves links, which keeps the path text stable for the lookup below.
  const fs::path root = fs::canonical(library.root, ec);
  if (ec) throw core::app_error_from_io(ec);
  const fs::path folder = root / kCreatedImagesName;
  // One level only; whatever already stands there is judged below.
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) throw core::app_error_from_io(core::os_error_text(errno));
  // symlink_status does not follow links: a link named like the folder is refused even when it
  // leads to a directory, as is a plain file that mkdir reported as EEXIST.
  const fs::file_status status = fs::symlink_status(folder, ec);
  if (ec) throw core::app_error_from_io(ec);
  if (!fs::is_directory(status)) throw core::AppError::bad_request("Created Images must be a real directory");

  CreatedFolder out{services::stored_path_text(folder), std::nullopt};
  auto conn = library.pool.get();
  auto st = conn->prepare("SELECT id,enabled,show_images,show_videos,show_music FROM watch_directories WHERE path=?1");
  st.bind(1, out.path);
  if (!st.step()) return out;
  // Enabled 1, images 1, videos 0, music 0 passes; the same row with videos 1 is refused and left
  // unchanged. The recursive setting is not judged here, refresh_folder reads it.
  const bool images_only = st.get<std::int64_t>(1) != 0 && st.get<std::int64_t>(2) != 0 &&
                           st.get<std::int64_t>(3) == 0 && st.get<std::int64_t>(4) == 0;
  if (!images_only)
    throw core::AppError::bad_request(
        "Created Images already exists with different settings. Enable Images only in Settings > Directories.");
  out.id = st.get<std::int64_t>(0);
  return out;
}

// Blocking: a folder registered before gets a fast scan and its watch again.
void refresh_folder(core::AppState& state, const db::LibraryHandle& library, std::int64_t id,
                    const std::string& path) {
  (void)db::directory_db_pool(library->directory_dbs, id);
  bool recursive = true;
  {
    // The inner scope ends the statement and the connection before the scan is queued. The row can
    // have gone since prepare_folder saw it, hence the check on step.
    auto conn = library->pool.get();
    auto st = conn->prepare("SELECT recursive FROM watch_directories WHERE id=?1");
    st.bind(1, id);
    if (!st.step()) throw core::database_error("Query returned no rows");
    recursive = st.get<std::int64_t>(0) != 0;
  }
  services::enqueue_task(state, "scan_directory", services::directory_scan_payload(id, path, library->uuid, recursive),
                         services::kDirectoryScanPriority, std::nullopt);
  // Without a watcher the scan stays queued and only the live watch is skipped.
  if (auto* watcher = state.directory_watcher.get()) services::watch_directory(**watcher, id, path, recursive, library);
  services::allow_asset_directory(state, path);
}

}  // namespace

std::int64_t registered_directory_id(const core::Json& reply) {
  const auto id = reply.is_object() ? reply.find("id") : reply.end();
  if (reply.is_object() && id != reply.end() && id->is_number_integer()) {
    // Unsigned values are compared before the cast, since 9223372036854775808 would turn negative
    // in an int64. A signed -1 fails the other branch and ends at the throw, like a missing id or
    // 1.5.
    if (id->is_number_unsigned()) {
      const auto value = id->get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(value);
    } else if (id->get<std::int64_t>() >= 0) {
      return id->get<std::int64_t>();
    }
  }
  throw core::AppError::internal("Directory was not registered");
}

void register_output_directory_route(server::RouteGroup& group, std::shared_ptr<core::AppState> state) {
  group.post(
      "/output-directory",
      [state](server::Request& req) -> boost::asio::awaitable<server::Response> {
        co_await server::require_creation_access(*state, req);
        const OutputDirectoryRequest request =
            co_await read_request_record<OutputDirectoryRequest>(req, kOutputDirectoryBodyLimit, kInvalidDirectoryRequest);
        db::LibraryHandle library = services::select_library(*state->libraries, request.library_id);

        auto prepare = [library] { return prepare_folder(*library); };
        const CreatedFolder folder = co_await core::run_blocking(std::move(prepare));

        std::int64_t id = 0;
        if (!folder.id) {
          // These flags have to agree with the images_only test in prepare_folder: a row stored
          // with videos on would make the next request fail with 400.
          services::WatchDirectoryFields fields;
          fields.path = folder.path;
          fields.name = std::string(kCreatedImagesName);
          fields.recursive = true;
          fields.auto_tag = false;
          fields.auto_age_detect = false;
          fields.show_images = true;
          fields.show_videos = false;
          fields.show_music = false;
          fields.library_id = library->uuid;
          const core::Json added = co_await services::add_watch_directory(state, std::move(fields));
          id = registered_directory_id(added);
        } else {
          id = *folder.id;
          // The job holds its own copies of the state, the library handle and the path, so it
          // borrows nothing from this coroutine.
          auto refresh = [state, library, id, path = folder.path] { refresh_folder(*state, library, id, path); };
          co_await core::run_blocking(std::move(refresh));
        }

        core::Json reply = core::Json::object();
        reply["directory_id"] = id;
        reply["library_id"] = library->uuid;
        reply["name"] = kCreatedImagesName;
        reply["path"] = folder.path;
        co_return server::json_response(200, core::dump_compact(reply));
      },
      server::RouteOptions{server::BodyMode::Stream});
}

}  // namespace tessara::routes::create
