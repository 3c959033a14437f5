/*
 * Adds, lists and removes parent folders, the folders that group watch directories. The handlers
 * turn the caller's address into a visibility test and pass it to the library services, which do
 * the grouping and the changes. Listing covers one library or all of them; removal works on one
 * selected library.
 */
#include "core/runtime.h"
#include "routes/directories/folder_requests.h"
#include "routes/directories/requests.h"
#include "routes/directories/folder_routes.h"
#include "server/access_scope.h"
#include "server/caller_visibility.h"
#include "services/library/parent_directories.h"

namespace tessara::routes::directories {

boost::asio::awaitable<server::Response> add_parent_directory(std::shared_ptr<core::AppState> state,
                                                              server::Request& req) {
  const auto body = server::read_json<ParentDirectoryCreate>(req);
  // Folders the caller may not see are never named in what was skipped.
  core::Json answer = co_await services::add_parent_directory(
      state, body.fields(), server::CallerVisibility::of(*state, req.peer.ip).predicate());
  co_return server::json_response(200, core::dump_compact(answer));
}

boost::asio::awaitable<server::Response> list_parent_directories(std::shared_ptr<core::AppState> state,
                                                                 server::Request& req) {
  const auto query = server::read_query<LibraryIdQuery>(req);
  // With a library_id the list holds that library alone, otherwise all of them. Parents are
  // appended library by library and not merged, so one path may appear once for each library that
  // has it.
  std::vector<db::LibraryHandle> libraries = query.library_id
                                                 ? std::vector{services::select_library(*state->libraries,
                                                                                        query.library_id)}
                                                 : db::all_libraries(*state->libraries);
  // Scope and lock state are read once, before the job, so every library is judged by the same
  // values even if the lock changes meanwhile.
  const auto scope = server::access_scope_from_name(server::access_scope_for_ip(req.peer.ip));
  const bool locked = state->family_locked.load();

  auto job = [libraries = std::move(libraries), scope, locked] {
    std::vector<core::Json> parents;
    for (const auto& library : libraries) {
      // Worked out anew for each library, because directory ids belong to a library: id 5 in one
      // is not id 5 in another.
      server::DirectoryVisibility visibility;
      {
        // The inner block ends the connection's life before query_parent_directories runs. That
        // call is given the library and not this connection, so holding on to it would keep a
        // pooled connection busy for nothing.
        auto conn = library->pool.get();
        visibility = server::visible_directory_ids(*conn, scope, locked);
      }
      // Refers to this round's visibility, so it must not be kept beyond the loop body.
      auto visible = [&visibility](std::int64_t id) { return visibility.allows(id); };
      for (auto& parent : services::query_parent_directories(*library, visible)) parents.push_back(std::move(parent));
    }
    return parents;
  };
  std::vector<core::Json> parents = co_await core::run_blocking(std::move(job));

  core::Json reply = core::Json::object();
  reply["parents"] = core::Json(std::move(parents));
  co_return server::json_response(200, core::dump_compact(reply));
}

boost::asio::awaitable<server::Response> remove_parent_directory(std::shared_ptr<core::AppState> state,
                                                                 server::Request& req) {
  const auto body = server::read_json<ParentDirectoryDelete>(req);
  const db::LibraryHandle library = services::select_library(*state->libraries, body.library_id);
  // An absent value means false. The same resolved flag goes to the removal and to the reply
  // builder, so the two cannot disagree.
  const bool remove_children = body.remove_children.value_or(false);

  auto job = [state, library, path = body.path, remove_children, seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    // Stays empty for an unrestricted caller. The service receives it either way and must test it
    // before use, since calling an empty std::function throws.
    std::function<bool(std::int64_t)> visible;
    // Holds references to the job's own captures, so it is valid only while the job runs; the
    // removal finishes within that time.
    if (!seen.unrestricted()) visible = [&](std::int64_t id) { return seen.sees(*library, id); };
    return services::remove_parent_directory(*state, library, path, remove_children, visible);
  };
  const services::ParentRemoval result = co_await core::run_blocking(std::move(job));
  co_return server::json_response(200, core::dump_compact(services::parent_removal_reply(result, remove_children)));
}

}  // namespace tessara::routes::directories
