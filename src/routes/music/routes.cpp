/*
 * Binds the music handlers to their methods and paths, and turns a request into the three things a
 * handler works with: the parsed query, the library it names and the caller's folder condition.
 * Handlers such as set_favorite take them in that order, because the library depends on the query.
 */
#include "routes/music/routes.h"

#include "server/caller_visibility.h"

namespace tessara::routes::music {

// The record adds only a schema to MusicQuery, so returning it as its base loses no field.
services::music::MusicQuery read_music_query(const server::Request& req) {
  return server::read_query<MusicQueryRecord>(req);
}

db::LibraryHandle music_library(const core::AppState& state, const std::optional<std::string>& library_id) {
  // Only an absent id is settled here; any given text, "primary" included, goes through
  // require_library.
  if (!library_id) return state.libraries->primary();
  return db::require_library(*state.libraries, *library_id);
}

// The text is SQL that depends on the peer address of this request, so it must be built anew for
// each caller and not be kept between requests.
std::string visible_folders(const core::AppState& state, const server::Request& req) {
  return server::CallerVisibility::of(state, req.peer.ip).directory_ids_sql();
}

void register_music_routes(server::RouteGroup& music, std::shared_ptr<core::AppState> state) {
  auto add = [&](std::string_view method, std::string_view path, Handler h) {
    // The route's callback outlives this call, so it copies the state pointer and the function
    // pointer, while the outer lambda may capture by reference because it is used only here.
    music.route(method, path, [state, h](server::Request& r) { return h(state, r); });
  };
  add("GET", "/tracks", list_tracks);
  add("GET", "/tracks/{id}", get_track);
  add("GET", "/albums", list_albums);
  add("GET", "/albums/{id}", get_album);
  add("GET", "/facets", get_facets);
  add("GET", "/tracks/{id}/related", get_related);
  add("GET", "/tracks/{id}/file", get_track_file);
  add("GET", "/tracks/{id}/artwork", get_track_artwork);
  add("PATCH", "/tracks/{id}/favorite", set_favorite);
  add("GET", "/collections", list_collections);
  add("POST", "/collections", create_collection);
  add("GET", "/collections/{id}", get_collection);
  add("PATCH", "/collections/{id}", update_collection);
  add("DELETE", "/collections/{id}", delete_collection);
  add("POST", "/collections/{id}/items", add_collection_item);
  add("DELETE", "/collections/{id}/items", remove_collection_item);
}

}  // namespace tessara::routes::music
