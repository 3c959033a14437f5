#pragma once
// The /api/online routes: the registry of remote sources (list, create, change, delete) and the
// accounts (connections) on each source. Secrets go to protected credential files and never come
// back in an answer. Who may call is decided by the access-control layer in front of the router;
// creating a source that may reach the local network is further kept to this machine.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "online/remote_fetch.h"
#include "server/http_types.h"
#include "server/router.h"
#include "core/app_state.h"
#include "services/library/importer.h"

namespace tessara::db {
struct LibraryContext;
}

namespace tessara::routes::online {

// Where online.db and the credential folder lie: the primary library's root.
std::filesystem::path online_data_dir(const core::AppState& state);

// Whether a caller at `peer` may see the primary library's directory: its address scope and the
// family lock. Blocking.
bool caller_sees_directory(const db::LibraryContext& primary, const boost::asio::ip::address& peer, bool family_locked,
                           std::int64_t directory_id);

boost::asio::awaitable<server::Response> list_remote_sources(std::shared_ptr<core::AppState> state,
                                                             server::Request& req);
boost::asio::awaitable<server::Response> create_remote_source(std::shared_ptr<core::AppState> state,
                                                              server::Request& req);
boost::asio::awaitable<server::Response> update_remote_source(std::shared_ptr<core::AppState> state,
                                                              server::Request& req);
boost::asio::awaitable<server::Response> delete_remote_source(std::shared_ptr<core::AppState> state,
                                                              server::Request& req);

boost::asio::awaitable<server::Response> list_source_connections(std::shared_ptr<core::AppState> state,
                                                                 server::Request& req);
boost::asio::awaitable<server::Response> add_source_connection(std::shared_ptr<core::AppState> state,
                                                               server::Request& req);
boost::asio::awaitable<server::Response> delete_source_connection(std::shared_ptr<core::AppState> state,
                                                                  server::Request& req);

// GET /sources/{source_id}/browse: one page of the source's posts through the content policy,
// stored in the page and item caches; the last stored page of the same search, marked stale,
// when the source cannot be read.
boost::asio::awaitable<server::Response> browse_remote_source(std::shared_ptr<core::AppState> state,
                                                              server::Request& req);

// POST /sources/{source_id}/probe: a one-item browse in the family's shape, the board's publish
// flag, then the probe time on the source and every one of its connections marked verified.
boost::asio::awaitable<server::Response> probe_remote_source(std::shared_ptr<core::AppState> state,
                                                             server::Request& req);

// GET /sources/{source_id}/items/{post_id}/asset/{kind}: one media variant of a post a browse
// listed, streamed from the source as it arrives (a Range is forwarded). Raster images and video
// are shown in place; anything else is sent as a download, never sniffed.
boost::asio::awaitable<server::Response> proxy_remote_asset(std::shared_ptr<core::AppState> state,
                                                            server::Request& req, tessara::online::RemoteFetchOptions options);

// What the media routes use to reach sources; production values by default, lowered by tests.
struct OnlineRouteOptions {
  tessara::online::RemoteFetchOptions fetch;
  // Body bytes an import may take in all (inclusive).
  std::uint64_t import_limit = 2147483648ull;
  // Imports the placed file into its directory (blocking); tests stand in a refusing importer.
  std::function<services::ImportOutcome(const core::AppState&, const db::LibraryContext&, std::string_view path,
                                        std::int64_t directory_id)>
      import_file = [](const core::AppState& state, const db::LibraryContext& library, std::string_view path,
                       std::int64_t directory_id) {
        return services::import_file(state, library, path, directory_id, false);
      };
};

// POST /sources/{source_id}/items/{post_id}/import: downloads a listed post's media into a watched
// directory the caller may see (a hidden work file there, hashed while written, then a free name
// that replaces nothing), imports it and records where it came from. A post already imported into
// that directory answers "already_imported" without a download.
boost::asio::awaitable<server::Response> import_remote_item(std::shared_ptr<core::AppState> state,
                                                            server::Request& req,
                                                            std::shared_ptr<const OnlineRouteOptions> options);

// The publication routes: preflight, creation and listing, hand-set target states, delivery to
// the board targets and the simulated delivery of "fake" sources.
void register_publication_routes(server::RouteGroup& online, std::shared_ptr<core::AppState> state,
                                 std::shared_ptr<const OnlineRouteOptions> options);

// Registers the source, connection, browse, probe and media routes on the "/api/online" group.
void register_online_routes(server::RouteGroup& online, std::shared_ptr<core::AppState> state,
                            OnlineRouteOptions options);
void register_online_routes(server::RouteGroup& online, std::shared_ptr<core::AppState> state);

}  // namespace tessara::routes::online
