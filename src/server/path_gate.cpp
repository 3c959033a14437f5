/*
 * Joins the caller's address scope and the family lock into a directory filter, and hands it to
 * the watched-path lookup that resolves a client's path.
 */
#include "server/path_gate.h"

#include "server/access_scope.h"
#include "core/app_state.h"

namespace tessara::server {

services::VisibleDirectoryFilter caller_directory_filter(const boost::asio::ip::address& caller, bool family_locked) {
  AccessScope scope = access_scope_from_name(access_scope_for_ip(caller));
  if (scope == AccessScope::Localhost && !family_locked) return {};
  return [scope, family_locked](db::Connection& conn) -> std::optional<std::unordered_set<std::int64_t>> {
    // The visible ids are queried when the filter runs, but scope and lock are fixed when it is
    // made, so a change of the lock counts from the next filter on.
    DirectoryVisibility v = visible_directory_ids(conn, scope, family_locked);
    // No value means no restriction, unlike an empty set, which lists no directory.
    if (v.unrestricted) return std::nullopt;
    return std::move(v.ids);
  };
}

std::filesystem::path resolve_caller_file_path(const core::AppState& state, const boost::asio::ip::address& caller,
                                               std::string_view path, const services::MissingPathAnswer& missing) {
  return services::resolve_watched_file_path(state, path, caller_directory_filter(caller, state.family_locked.load()),
                                             missing);
}

core::AppError video_file_not_found() {
  return core::AppError::not_found("Video file not found");
}

core::AppError path_is_not_a_file() {
  return core::AppError::bad_request("Path is not a file");
}

}  // namespace tessara::server
