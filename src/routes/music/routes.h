#pragma once
// The /api/music routes: track and album lists with their filters, single tracks and albums,
// facets, related tracks, a track's audio file and cover, favourites and music collections, for
// the primary library and every mounted one (chosen by `library_id`).
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/library.h"
#include "server/http_types.h"
#include "server/request_readers.h"
#include "server/router.h"
#include "core/app_state.h"
#include "services/music/music_query.h"

namespace tessara::routes::music {

// The query record of every music route: all of it is read (a malformed value of any known key is
// refused by every route), each route then uses what it needs.
struct MusicQueryRecord : services::music::MusicQuery {
  using Q = services::music::MusicQuery;
  static constexpr auto schema() {
    return server::record(
        "MusicQuery", server::field("library_id", &Q::library_id), server::field("q", &Q::q),
        server::field("artist", &Q::artist), server::field("album", &Q::album), server::field("genre", &Q::genre),
        server::field("year", &Q::year), server::field("favorites_only", &Q::favorites_only),
        server::field("directory_id", &Q::directory_id), server::field("collection_id", &Q::collection_id),
        server::field("page", &Q::page), server::field("per_page", &Q::per_page), server::field("limit", &Q::limit),
        server::field("exclude_ids", &Q::exclude_ids));
  }
};

// The query string as MusicQuery; 400 "Failed to deserialize query string: ..." before any work.
services::music::MusicQuery read_music_query(const server::Request& req);
// Absent or "primary": the primary library; otherwise the library of that uuid, or NotFound
// "Library '{}' not found or not mounted".
db::LibraryHandle music_library(const core::AppState& state, const std::optional<std::string>& library_id);
// The folders the caller may see tracks of (services::music::visible_folder_condition): tracks of
// other folders answer as absent on every route.
std::string visible_folders(const core::AppState& state, const server::Request& req);

// Registers the routes on the "/api/music" group.
void register_music_routes(server::RouteGroup& music, std::shared_ptr<core::AppState> state);

using Handler = boost::asio::awaitable<server::Response> (*)(std::shared_ptr<core::AppState>, server::Request&);

// GET /tracks, /tracks/{id}, /albums, /albums/{id}, /facets, /tracks/{id}/related
boost::asio::awaitable<server::Response> list_tracks(std::shared_ptr<core::AppState> state, server::Request& req);
boost::asio::awaitable<server::Response> get_track(std::shared_ptr<core::AppState> state, server::Request& req);
boost::asio::awaitable<server::Response> list_albums(std::shared_ptr<core::AppState> state, server::Request& req);
boost::asio::awaitable<server::Response> get_album(std::shared_ptr<core::AppState> state, server::Request& req);
boost::asio::awaitable<server::Response> get_facets(std::shared_ptr<core::AppState> state, server::Request& req);
boost::asio::awaitable<server::Response> get_related(std::shared_ptr<core::AppState> state, server::Request& req);
// GET /tracks/{id}/file, /tracks/{id}/artwork; PATCH /tracks/{id}/favorite
boost::asio::awaitable<server::Response> get_track_file(std::shared_ptr<core::AppState> state, server::Request& req);
boost::asio::awaitable<server::Response> get_track_artwork(std::shared_ptr<core::AppState> state,
                                                           server::Request& req);
boost::asio::awaitable<server::Response> set_favorite(std::shared_ptr<core::AppState> state, server::Request& req);
// /collections and /collections/{id}[/items]
boost::asio::awaitable<server::Response> list_collections(std::shared_ptr<core::AppState> state,
                                                          server::Request& req);
boost::asio::awaitable<server::Response> create_collection(std::shared_ptr<core::AppState> state,
                                                           server::Request& req);
boost::asio::awaitable<server::Response> get_collection(std::shared_ptr<core::AppState> state, server::Request& req);
boost::asio::awaitable<server::Response> update_collection(std::shared_ptr<core::AppState> state,
                                                           server::Request& req);
boost::asio::awaitable<server::Response> delete_collection(std::shared_ptr<core::AppState> state,
                                                           server::Request& req);
boost::asio::awaitable<server::Response> add_collection_item(std::shared_ptr<core::AppState> state,
                                                             server::Request& req);
boost::asio::awaitable<server::Response> remove_collection_item(std::shared_ptr<core::AppState> state,
                                                                server::Request& req);

}  // namespace tessara::routes::music
