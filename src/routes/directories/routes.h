#pragma once
// The /api/directories routes: list, detail, settings update, creation and on-demand scan.
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/library.h"
#include "server/http_types.h"
#include "server/router.h"
#include "core/app_state.h"
#include "services/library/directory_records.h"

namespace tessara::routes::directories {

// Registers the routes on the "/api/directories" group.
void register_directory_routes(server::RouteGroup& directories, std::shared_ptr<core::AppState> state);

// GET / : {"directories": [...]} of every library or one, cut down to what the caller may see.
boost::asio::awaitable<server::Response> list_directories(std::shared_ptr<core::AppState> state,
                                                          server::Request& req);
// GET /{directory_id}
boost::asio::awaitable<server::Response> get_directory(std::shared_ptr<core::AppState> state, server::Request& req);
// PATCH /{directory_id}
boost::asio::awaitable<server::Response> update_directory(std::shared_ptr<core::AppState> state,
                                                          server::Request& req);
// POST /
boost::asio::awaitable<server::Response> create_directory(std::shared_ptr<core::AppState> state,
                                                          server::Request& req);
// POST /{directory_id}/scan
boost::asio::awaitable<server::Response> scan_directory_now(std::shared_ptr<core::AppState> state,
                                                            server::Request& req);

// The caller's filter by its address and the family lock (read once): local-network callers see
// lan_visible directories, other remote callers public_access ones, and the lock keeps only
// family_safe ones.
services::DirectoryFilter visibility_filter(const core::AppState& state, const server::Request& req);

// What every route naming one directory answers for a directory the caller may not see: its
// "Directory not found", as for one that does not exist.
inline constexpr std::string_view kDirectoryNotFound = "Directory not found";
boost::asio::awaitable<void> require_visible_directory(const core::AppState& state, const server::Request& req,
                                                       db::LibraryHandle library, std::int64_t directory_id);

}  // namespace tessara::routes::directories
