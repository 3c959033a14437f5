#include "core/runtime.h"
#include "routes/directories/requests.h"
#include "routes/directories/routes.h"
#include "server/caller_visibility.h"
#include "services/library/directory_update.h"
#include "services/watcher/directory_watcher.h"

namespace tessara::routes::directories {

boost::asio::awaitable<server::Response> update_directory(std::shared_ptr<core::AppState> state,
                                                          server::Request& req) {
  const auto directory_id = server::path_int<std::int64_t>(req, "directory_id");
  const auto query = server::read_query<LibraryIdQuery>(req);
  const auto body = server::read_json<DirectoryUpdate>(req);
  const db::LibraryHandle library = services::select_library(*state->libraries, query.library_id);
  const auto seen = server::CallerVisibility::of(*state, req.peer.ip);
  co_await seen.require_async(library, directory_id, kDirectoryNotFound);

  const auto changes = body.changes();
  // The lock's own exceptions are set at this machine, as the lock itself is.
  if (changes.family_safe && seen.family_locked() && !seen.from_host())
    throw core::AppError::forbidden(std::string(server::kFamilyModeHostOnly));
  const bool watch_changed = changes.enabled.has_value() || changes.recursive.has_value();
  auto job = [state, library, directory_id, changes, visible = seen.predicate()] {
    return services::apply_directory_update(*state, *library, directory_id, changes, visible);
  };
  std::optional<core::Json> answer;
  std::exception_ptr failure;
  try {
    answer = co_await core::run_blocking(std::move(job));
  } catch (const core::AppError& e) {
    failure = std::current_exception();
    // A job that could not run changed nothing the watches could follow.
    if (e.message().rfind("Task join error: ", 0) == 0) std::rethrow_exception(failure);
  }
  // The watches follow the rows, an error answer included: part of the update may have landed.
  if (watch_changed) {
    if (auto* watcher = state->directory_watcher.get()) {
      auto refresh = [watcher = *watcher] { services::refresh_watches(*watcher); };
      co_await core::run_blocking(std::move(refresh));
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return server::json_response(200, core::dump_compact(*answer));
}

}  // namespace tessara::routes::directories
