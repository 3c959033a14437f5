/*
 * Binds the directory handlers to their methods and paths, and turns a caller's address into what
 * it may see. Each registered lambda keeps its own shared_ptr to the application state, so the
 * state lives at least as long as the routes. Of the two helpers, visibility_filter describes the
 * limits as flags, while require_visible_directory stops a request that names a directory hidden
 * from its caller.
 */
#include "routes/directories/routes.h"

#include "routes/directories/folder_routes.h"
#include "routes/directories/maintenance.h"
#include "server/access_scope.h"
#include "server/caller_visibility.h"

namespace tessara::routes::directories {

void register_directory_routes(server::RouteGroup& directories, std::shared_ptr<core::AppState> state) {
  // The lambdas hand back the handler's awaitable without awaiting it. The handler receives its
  // own copy of state but just a reference to the request, so the request must outlive the
  // coroutine.
  directories.get("/", [state](server::Request& r) { return list_directories(state, r); });
  directories.post("/", [state](server::Request& r) { return create_directory(state, r); });
  directories.get("/{directory_id}", [state](server::Request& r) { return get_directory(state, r); });
  directories.patch("/{directory_id}", [state](server::Request& r) { return update_directory(state, r); });
  directories.post("/{directory_id}/scan", [state](server::Request& r) { return scan_directory_now(state, r); });
  directories.post("/add-parent", [state](server::Request& r) { return add_parent_directory(state, r); });
  // GET /parents also fits GET /{directory_id}, which is registered above it. These routes
  // therefore count on the router preferring a literal segment to a placeholder, not on the order
  // of registration.
  directories.get("/parents", [state](server::Request& r) { return list_parent_directories(state, r); });
  directories.del("/parents", [state](server::Request& r) { return remove_parent_directory(state, r); });
  directories.patch("/{directory_id}/path", [state](server::Request& r) { return update_directory_path(state, r); });
  directories.get("/{directory_id}/comfyui-nodes", [state](server::Request& r) { return get_comfyui_nodes(state, r); });
  directories.patch("/{directory_id}/comfyui-config",
                    [state](server::Request& r) { return update_comfyui_config(state, r); });
  directories.post("/{directory_id}/reextract-metadata",
                   [state](server::Request& r) { return reextract_directory_metadata(state, r); });
  directories.post("/{directory_id}/verify", [state](server::Request& r) { return verify_directory(state, r); });
  directories.post("/{directory_id}/clean-deleted", [state](server::Request& r) { return clean_deleted_files(state, r); });
  directories.post("/{directory_id}/repair", [state](server::Request& r) { return repair_directory(state, r); });
  directories.post("/{directory_id}/prune", [state](server::Request& r) { return prune_directory(state, r); });
  directories.del("/{directory_id}", [state](server::Request& r) { return delete_directory(state, r); });
  directories.post("/dedup", [state](server::Request& r) { return dedup_directories(state, r); });
  directories.post("/bulk-verify", [state](server::Request& r) { return bulk_verify_directories(state, r); });
  directories.post("/bulk-repair", [state](server::Request& r) { return bulk_repair_directories(state, r); });
  directories.post("/bulk-delete", [state](server::Request& r) { return bulk_delete_directories(state, r); });
}

services::DirectoryFilter visibility_filter(const core::AppState& state, const server::Request& req) {
  const auto scope = server::access_scope_from_name(server::access_scope_for_ip(req.peer.ip));
  services::DirectoryFilter filter;
  filter.family_locked = state.family_locked.load();
  // At most one of these two flags is set, since scope has a single value; for any other scope
  // both are false and the family lock alone limits the caller. A public caller with the lock on
  // gets family_locked and require_public_access true and require_lan_visible false.
  filter.require_lan_visible = scope == server::AccessScope::LocalNetwork;
  filter.require_public_access = scope == server::AccessScope::Public;
  return filter;
}

// Returns nothing when the directory is visible and throws otherwise, so handlers await it before
// they build their job. The state and request are held by reference across the suspension, which
// works because callers await the call at once; the library is held by value and moved on.
boost::asio::awaitable<void> require_visible_directory(const core::AppState& state, const server::Request& req,
                                                       db::LibraryHandle library, std::int64_t directory_id) {
  co_await server::CallerVisibility::of(state, req.peer.ip).require_async(std::move(library), directory_id,
                                                                          kDirectoryNotFound);
}

}  // namespace tessara::routes::directories
